// The host's session and the mount's file system against a stand-in extension
// (stand_in_extension.h), through the daemon piece as the programs use it:
// what the extension answers reaches the host's lines and the mount's errno
// values, and the calls the extension gets are the ones the system would make.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/unique_fd.h"
#include "extension/daemon/file_provider_daemon.h"
#include "extension/daemon/pending.h"
#include "extension/host/host_session.h"
#include "extension/host/line_io.h"
#include "extension/mount/bucket_fs.h"
#include "tests/extension/extension_test_support.h"
#include "tests/extension/stand_in_extension.h"
#include "tests/support/temp_dir.h"

namespace tolvo::extension::test {
namespace {

using daemon::FileProviderDaemon;
using daemon::Pending;

fp::NSError read_only_error() {
  fp::NSError e(fp::NSCocoaErrorDomain, fp::NSFileWriteNoPermissionError);
  e.setLocalizedDescription("This FileProvider domain is read-only.");
  return e;
}

// What the extension hands the system for a failed bridge call.
fp::NSError bridge_failure() {
  fp::NSError e(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorServerUnreachable);
  e.setLocalizedDescription("The server cannot be reached.");
  e.setUnderlyingError(fp::NSError("TolvoFileProviderExtension.BraskBridgeError", 0));
  return e;
}

// One daemon per test, on the stand-in, in a home folder of its own (the
// daemon names the domain from the App Group's configuration, of which
// there is none here).
class StandInSeam : public ExtensionWorld {
 protected:
  void SetUp() override {
    ExtensionWorld::SetUp();
    stand_in_->put(StandInItem::folder("docs"));
    stand_in_->put(StandInItem::folder("other"));
    stand_in_->put(StandInItem::file("docs/a.txt", 5));
    daemon_ = std::make_unique<FileProviderDaemon>(stand_in_->factory(), FileProviderDaemon::Options{});
  }
  void TearDown() override {
    daemon_->run([] { return true; });
    daemon_.reset();
    ExtensionWorld::TearDown();
  }

  // Runs `f` on a thread of its own, as the system's threads call the hosts,
  // while this one keeps the main queue running; always joined.
  template <class F>
  auto off_main(F f) {
    Pending<decltype(f())> p;
    std::thread t([&] { p.resolver()(f()); });
    auto out = p.wait();
    t.join();
    return out;
  }

  // The fields of the stand-in's calls to `entry`, in order.
  std::vector<StandInExtension::Call> calls_to(const std::string& entry) const {
    std::vector<StandInExtension::Call> out;
    for (auto& c : stand_in_->calls()) {
      if (c.entry == entry) out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<StandInExtension> stand_in_ = std::make_shared<StandInExtension>();
  std::unique_ptr<FileProviderDaemon> daemon_;
};

// Each request line through the session; the answer lines by their "id"
// (progress lines have none).
std::map<std::string, common::Json> host_answers(FileProviderDaemon& daemon, const std::vector<std::string>& requests) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe: " << std::strerror(errno);
    return {};
  }
  common::UniqueFd read_end(fds[0]);
  std::map<std::string, common::Json> answers;
  {
    common::UniqueFd write_end(fds[1]);
    host::LineWriter out(write_end.get());
    host::HostSession session(daemon, out);
    for (const auto& line : requests) session.handle(line);
    daemon.run([&] { return session.pending() == 0; });
  }
  host::read_lines(
      read_end.get(), 1 << 20,
      [&](std::string_view line) {
        auto doc = common::parse_json(line);
        ASSERT_TRUE(doc) << line;
        if (doc->contains("id")) answers[(*doc)["id"].dump()] = *doc;
      },
      [] { ADD_FAILURE() << "an answer line too long"; });
  return answers;
}

TEST_F(StandInSeam, TheHostWritesWhatTheExtensionAnswersAndItsFailuresWithTheirDomainAndCode) {
  stand_in_->fail("deleteItem", read_only_error());
  stand_in_->fail("enumerateItems", bridge_failure());
  // The requests run at once, as the system's do: the one renamed is not
  // the one looked up.
  stand_in_->put(StandInItem::file("docs/c.txt", 3));
  const std::string a = file_id("docs/a.txt");
  const std::string c = file_id("docs/c.txt");
  auto answers =
      host_answers(*daemon_, {
                                 R"({"id":1,"call":"item","identifier":")" + a + R"("})",
                                 R"({"id":2,"call":"item","identifier":")" + file_id("gone") + R"("})",
                                 R"({"id":3,"call":"delete","identifier":")" + a + R"("})",
                                 R"({"id":4,"call":"enumerate_items","container":")" + folder_id("docs") + R"("})",
                                 R"({"id":5,"call":"modify","identifier":")" + c + R"(","filename":"b.txt"})",
                             });
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(common::dump_compact(answers["1"]),
            R"({"id":1,"ok":true,"result":{"capabilities":63,"filename":"a.txt","folder":false,"identifier":")" + a +
                R"(","parent":")" + folder_id("docs") + R"(","size":5,"version":"v-docs/a.txt"}})");
  EXPECT_EQ(answers["2"]["error"]["domain"], fp::NSFileProviderErrorDomain);
  EXPECT_EQ(answers["2"]["error"]["code"], fp::NSFileProviderErrorNoSuchItem);
  EXPECT_EQ(common::dump_compact(answers["3"]["error"]),
            R"({"code":513,"description":"This FileProvider domain is read-only.","domain":"NSCocoaErrorDomain"})");
  EXPECT_EQ(answers["4"]["error"]["code"], fp::NSFileProviderErrorServerUnreachable);
  EXPECT_EQ(answers["4"]["error"]["description"], "The server cannot be reached.");
  EXPECT_EQ(answers["5"]["result"]["identifier"], file_id("docs/b.txt"));

  // A rename is the item as the system last saw it, under its new name.
  const auto modified = calls_to("modifyItem");
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0].identifier, c);
  EXPECT_EQ(modified[0].fields, fp::NSFileProviderItemFilename);
  EXPECT_EQ(modified[0].parent, folder_id("docs"));
  EXPECT_EQ(modified[0].filename, "b.txt");
}

TEST_F(StandInSeam, TheMountsRenameAsksForTheFieldsThatChangedAndReadsARefusalAsErrno) {
  test_support::TempDir staging;
  mount::BucketFs fs(*daemon_, staging.path());

  EXPECT_EQ(off_main([&] { return fs.rename("/docs/a.txt", "/docs/b.txt", 0); }), 0);
  EXPECT_EQ(off_main([&] { return fs.rename("/docs/b.txt", "/other/b.txt", 0); }), 0);
  const auto modified = calls_to("modifyItem");
  ASSERT_EQ(modified.size(), 2u);
  EXPECT_EQ(modified[0].identifier, file_id("docs/a.txt"));
  EXPECT_EQ(modified[0].fields, fp::NSFileProviderItemFilename);
  EXPECT_EQ(modified[0].parent, folder_id("docs"));
  EXPECT_EQ(modified[0].filename, "b.txt");
  EXPECT_EQ(modified[1].identifier, file_id("docs/b.txt"));
  EXPECT_EQ(modified[1].fields, fp::NSFileProviderItemParentItemIdentifier);
  EXPECT_EQ(modified[1].parent, folder_id("other"));
  EXPECT_EQ(modified[1].filename, "b.txt");

  struct stat st {};
  EXPECT_EQ(off_main([&] { return fs.getattr("/other/b.txt", st, std::nullopt); }), 0);
  EXPECT_EQ(st.st_size, 5);

  // What the extension refuses, the mount answers with the errno a shell
  // user expects, and what it knows stays as it was.
  stand_in_->fail("modifyItem", read_only_error());
  EXPECT_EQ(off_main([&] { return fs.rename("/other/b.txt", "/other/c.txt", 0); }), -EROFS);
  EXPECT_EQ(off_main([&] { return fs.getattr("/other/b.txt", st, std::nullopt); }), 0);
  EXPECT_EQ(off_main([&] { return fs.getattr("/other/c.txt", st, std::nullopt); }), -ENOENT);
}

TEST_F(StandInSeam, TheMountReadsEachFailureOfTheExtensionAsTheErrnoItMaps) {
  test_support::TempDir staging;
  mount::BucketFs fs(*daemon_, staging.path());
  struct stat st {};
  ASSERT_EQ(off_main([&] { return fs.getattr("/docs/a.txt", st, std::nullopt); }), 0);

  stand_in_->fail("deleteItem", fp::NSError(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem));
  EXPECT_EQ(off_main([&] { return fs.unlink("/docs/a.txt"); }), -ENOENT);
  stand_in_->fail("deleteItem", bridge_failure());
  EXPECT_EQ(off_main([&] { return fs.unlink("/docs/a.txt"); }), -EIO);
  stand_in_->fail("createItem", read_only_error());
  EXPECT_EQ(off_main([&] { return fs.mkdir("/docs/new"); }), -EROFS);
  // A folder whose listing fails has nothing to show.
  stand_in_->fail("enumerateItems", bridge_failure());
  std::vector<mount::DirEntry> entries;
  EXPECT_EQ(off_main([&] { return fs.readdir("/other", entries); }), -EIO);
}

}  // namespace
}  // namespace tolvo::extension::test
