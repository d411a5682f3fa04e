// Writing through tolvo-fileprovider-mount as ordinary programs do it, and
// with the exact system calls they make (Python's os module where a shell
// hides them), over the loopback S3 bed; the bucket read back with boto3:
// when a save is sent and how often, what a refused one leaves, that a save
// in progress holds up nothing else, a file being written seen by other
// programs, names refused when they are given, folders without marker
// objects, and what a killed mount leaves for the next one.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/extension/mount/mount_process.h"

namespace tolvo::extension::test {
namespace {

using test_support::exact_path;
using test_support::FaultAction;
using test_support::LoggedRequest;
using test_support::S3TestBed;
using test_support::wait_until;

constexpr char kOldContents[] = "old contents, kept until replaced\n";

common::CapturedRun python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

std::vector<LoggedRequest> requests_for(const S3TestBed& bed, const std::string& method, const std::string& key) {
  std::vector<LoggedRequest> out;
  auto log = bed.requests();
  EXPECT_TRUE(log) << log.error().message;
  if (!log) return out;
  for (auto& r : *log) {
    if (r.method == method && r.key == key) out.push_back(std::move(r));
  }
  return out;
}

// Lets whatever a test held in the bed go on, on every way out of the test.
struct ReleaseHeld {
  S3TestBed& bed;
  ~ReleaseHeld() { (void)bed.clear_faults(); }
};

class MountSavingTest : public MountedBucketTest {
 public:
  static void SetUpTestSuite() {
    mount_bucket([](S3TestBed& bed) {
      ASSERT_TRUE(bed.put_object(kBucket, "top.txt", "top level\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "docs/readme.txt", "hello from the bucket\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "media/clip.bin", random_bytes(256u << 10, 3)));
      // What the tests change.
      for (const char* key : {"redirect/saved.txt", "redirect/refused.txt", "redirect/emptied.txt",
                              "redirect/emptying-refused.txt", "fsync/lost.txt", "fsync/rewritten.txt"}) {
        ASSERT_TRUE(bed.put_object(kBucket, key, kOldContents));
      }
      ASSERT_TRUE(bed.put_object(kBucket, "failed/clip.bin", random_bytes(1u << 20, 21)));
      ASSERT_TRUE(bed.put_object(kBucket, "names/ok.txt", "ok\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "shared/notes.txt", kOldContents));
      ASSERT_TRUE(bed.put_object(kBucket, "renaming/existing.txt", kOldContents));
      ASSERT_TRUE(bed.put_object(kBucket, "renaming/replaced.txt", kOldContents));
      ASSERT_TRUE(bed.put_object(kBucket, "redirected/", ""));
      ASSERT_TRUE(bed.put_object(kBucket, "stalled-list/a.txt", "listed\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "stalled-get/a.txt", "held back\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "loose/a.txt", "a\n"));
      ASSERT_TRUE(bed.put_object(kBucket, "loose/deeper/b.txt", "b\n"));
    });
  }
  static void TearDownTestSuite() { unmount_bucket(); }
};

// bash's `cmd > file`: the file opened truncated, moved to standard output
// (dup2, then close of the first descriptor: a flush with nothing written),
// written, and closed. With no data, `: > file`.
constexpr char kRedirection[] = R"(
import os, sys
path, data = sys.argv[1], sys.argv[2].encode()
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
out = os.dup(fd)
os.close(fd)
print("first close ok")
if data:
    os.write(out, data)
try:
    os.close(out)
    print("last close ok")
except OSError as e:
    print("last close failed: " + os.strerror(e.errno))
)";

TEST_F(MountSavingTest, ARedirectionReplacesTheObjectOnlyOnceItsDataIsWritten) {
  const std::string old_contents = kOldContents;
  const struct {
    const char* what;
    std::string key;
    std::string data;
    bool refused;  // the bucket refuses every save of the key
    std::string said;
    std::string kept;
    std::string length_sent;
  } cases[] = {
      {"cmd > file", "redirect/saved.txt", "new\n", false, "first close ok\nlast close ok\n", "new\n", "4"},
      {"cmd > file, the save refused", "redirect/refused.txt", "new\n", true,
       "first close ok\nlast close failed: Input/output error\n", old_contents, "4"},
      {": > file", "redirect/emptied.txt", "", false, "first close ok\nlast close ok\n", "", "0"},
      // Saved at the last release, when no close is left to tell: only the
      // mount's standard error can say so.
      {": > file, the save refused", "redirect/emptying-refused.txt", "", true, "first close ok\nlast close ok\n",
       old_contents, "0"},
  };
  ReleaseHeld faults{*bed_};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.refused) {
      ASSERT_TRUE(bed_->add_fault({.method = "PUT",
                                   .path = exact_path("/media/" + c.key),
                                   .action = FaultAction::kRespond,
                                   .status = 500,
                                   .persistent = true}));
    }
    auto run = python(kRedirection, {at(c.key).string(), c.data});
    EXPECT_EQ(run.out, c.said) << run.err << mount_->log();
    // `: > file` is saved at its last close, which the kernel reports after
    // close() has returned; a refused save is dropped then.
    if (c.refused) {
      EXPECT_TRUE(wait_until([&] {
        return mount_->log().find("\"" + c.key + "\" was not saved") != std::string::npos;
      })) << mount_->log();
    } else {
      EXPECT_TRUE(wait_until([&] { return bed_->get_object(kBucket, c.key).value_or("?") == c.kept; }));
    }
    EXPECT_EQ(boto3_get(*bed_, kBucket, c.key), c.kept);
    // One save, of the finished file; the emptied one was never sent ahead
    // of it, and a refused one was not sent again.
    const auto puts = requests_for(*bed_, "PUT", c.key);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts.front().headers.at("content-length"), c.length_sent);
    EXPECT_EQ(run_program({"cat", at(c.key).string()}).out, c.kept);
  }
}

TEST_F(MountSavingTest, AFailedSaveIsReportedByItsCloseAndNeverSentAgain) {
  const std::string key = "failed/clip.bin";
  const std::string old_contents = random_bytes(1u << 20, 21);
  test_support::TempDir local;
  auto refused = local.write("refused.bin", random_bytes(1u << 20, 22));
  auto newer = local.write("newer.bin", random_bytes(1u << 20, 23));
  auto old_copy = local.write("old.bin", old_contents);
  ASSERT_TRUE(refused && newer && old_copy);

  ReleaseHeld faults{*bed_};
  ASSERT_TRUE(bed_->add_fault(
      {.method = "PUT", .path = exact_path("/media/" + key), .action = FaultAction::kRespond, .status = 500}));
  auto cp = run_program({"cp", refused->string(), at(key).string()});
  EXPECT_FALSE(cp.status.success());
  EXPECT_NE(cp.err.find("Input/output error"), std::string::npos) << cp.err;
  // The last close drops the copy and says so; nothing is sent behind cp's
  // back, then or later.
  ASSERT_TRUE(wait_until([&] { return mount_->log().find("\"" + key + "\" was not saved") != std::string::npos; }))
      << mount_->log();
  EXPECT_EQ(requests_for(*bed_, "PUT", key).size(), 1u);
  auto cmp = run_program({"cmp", old_copy->string(), at(key).string()});
  EXPECT_TRUE(cmp.status.success()) << cmp.out << cmp.err;

  // A newer copy is the one the bucket keeps.
  cp = run_program({"cp", newer->string(), at(key).string()});
  ASSERT_TRUE(cp.status.success()) << cp.err << mount_->log();
  EXPECT_EQ(requests_for(*bed_, "PUT", key).size(), 2u);
  EXPECT_EQ(boto3_get(*bed_, kBucket, key), random_bytes(1u << 20, 23));
}

// The calls of a writer on one descriptor of an existing file, opened
// truncated: "write:TEXT", "fsync" and "close", each answered "ok" or with
// its error.
constexpr char kWriterCalls[] = R"(
import os, sys
path, calls = sys.argv[1], sys.argv[2:]
fd = os.open(path, os.O_WRONLY | os.O_TRUNC)
for call in calls:
    name, _, text = call.partition(":")
    try:
        if name == "write":
            os.write(fd, text.encode())
        elif name == "fsync":
            os.fsync(fd)
        else:
            os.close(fd)
        print(name, "ok")
    except OSError as e:
        print(name, os.strerror(e.errno))
)";

TEST_F(MountSavingTest, AfterAFailedSaveNothingOnThatFileAnswersSuccessUntilItIsSavedWhole) {
  const std::string old_contents = kOldContents;
  const struct {
    const char* what;
    std::string key;
    std::vector<std::string> calls;
    std::string said;
    std::string kept;
    std::size_t puts;
  } cases[] = {
      // The storage is back at the second fsync: nothing new was written, so
      // nothing is sent and the data written before is known to be lost.
      {"fsync refused, then fsync and close",
       "fsync/lost.txt",
       {"write:lost\n", "fsync", "fsync", "close"},
       "write ok\nfsync Input/output error\nfsync Input/output error\nclose Input/output error\n",
       old_contents,
       1},
      {"fsync refused, then more written",
       "fsync/rewritten.txt",
       {"write:first ", "fsync", "write:second\n", "fsync", "close"},
       "write ok\nfsync Input/output error\nwrite ok\nfsync ok\nclose ok\n",
       "first second\n",
       2},
  };
  ReleaseHeld faults{*bed_};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first save of the key is refused; the storage takes later ones.
    ASSERT_TRUE(bed_->add_fault(
        {.method = "PUT", .path = exact_path("/media/" + c.key), .action = FaultAction::kRespond, .status = 500}));
    std::vector<std::string> args = {at(c.key).string()};
    args.insert(args.end(), c.calls.begin(), c.calls.end());
    auto run = python(kWriterCalls, args);
    EXPECT_EQ(run.out, c.said) << run.err << mount_->log();
    if (c.kept == old_contents) {
      EXPECT_TRUE(wait_until([&] {
        return mount_->log().find("\"" + c.key + "\" was not saved") != std::string::npos;
      })) << mount_->log();
    }
    EXPECT_EQ(boto3_get(*bed_, kBucket, c.key), c.kept);
    EXPECT_EQ(requests_for(*bed_, "PUT", c.key).size(), c.puts);
  }
}

TEST_F(MountSavingTest, ASaveInProgressHoldsUpNothingElse) {
  ASSERT_TRUE(run_program({"mkdir", at("stall").string()}).status.success()) << mount_->log();
  test_support::TempDir local;
  const std::string contents = random_bytes(1u << 20, 31);
  auto source = local.write("held.bin", contents);
  ASSERT_TRUE(source);

  // The writer is reaped after the bed has let its save go.
  std::optional<common::ChildProcess> cp;
  ReleaseHeld faults{*bed_};
  ASSERT_TRUE(
      bed_->add_fault({.method = "PUT", .path = exact_path("/media/stall/held.bin"), .action = FaultAction::kHold}));
  auto started = common::ChildProcess::start(
      {.argv = {"cp", source->string(), at("stall/held.bin").string()}, .env = program_env()});
  ASSERT_TRUE(started) << started.error().message;
  cp.emplace(std::move(*started));
  auto held = [&] {
    auto puts = requests_for(*bed_, "PUT", "stall/held.bin");
    return puts.size() == 1 && puts.front().fault == "hold" && puts.front().status == 0;
  };
  ASSERT_TRUE(wait_until(held)) << "the save never reached the bucket\n" << mount_->log();

  // Other files and folders, reads that fetch and the file being saved
  // itself (from its copy) all answer while the save is held.
  const struct {
    std::vector<std::string> argv;
    std::string shows;
  } others[] = {
      {{"stat", "-c", "%s", at("top.txt").string()}, "10\n"},
      {{"ls", "-l", at("docs").string()}, "readme.txt"},
      {{"cat", at("docs/readme.txt").string()}, "hello from the bucket\n"},
      {{"head", "-c", "16", at("media/clip.bin").string()}, random_bytes(256u << 10, 3).substr(0, 16)},
      {{"stat", "-c", "%s", at("stall/held.bin").string()}, std::to_string(contents.size()) + "\n"},
      {{"ls", "-l", at("stall").string()}, std::to_string(contents.size())},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.argv.front() + " " + other.argv.back());
    auto run = run_program(other.argv, std::chrono::seconds(120));
    EXPECT_TRUE(run.status.success()) << run.err;
    EXPECT_NE(run.out.find(other.shows), std::string::npos) << run.out;
  }
  // ... all while the save was still held.
  EXPECT_TRUE(held());
  auto exited = cp->has_exited();
  ASSERT_TRUE(exited);
  EXPECT_FALSE(*exited);

  ASSERT_TRUE(bed_->release_held());
  auto copied = common::capture_output(*cp);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->status.success()) << copied->err << mount_->log();
  EXPECT_EQ(boto3_listing(*bed_, kBucket, "stall/")["stall/held.bin"], contents.size());
}

// A writer whose close waits for its save, saying how the close ended.
constexpr char kWriteAndClose[] = R"(
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
os.write(fd, sys.argv[2].encode())
try:
    os.close(fd)
    print("close ok")
except OSError as e:
    print("close failed: " + os.strerror(e.errno))
)";

TEST_F(MountSavingTest, ARenameOfAFileBeingSavedWaitsForNothingAndTheNewNameGetsTheBytes) {
  const struct {
    const char* what;
    std::string from;
    std::string to;
  } cases[] = {
      {"a file the bucket holds", "renaming/existing.txt", "renaming/existing-moved.txt"},
      {"a new file", "renaming/new.txt", "renaming/new-moved.txt"},
      {"a new file over one the bucket holds", "renaming/replacing.txt", "renaming/replaced.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reaped after the bed has let the save go: a program waiting for it
    // cannot be killed.
    std::optional<common::ChildProcess> writer;
    std::vector<common::ChildProcess> waiting;
    ReleaseHeld faults{*bed_};
    ASSERT_TRUE(
        bed_->add_fault({.method = "PUT", .path = exact_path("/media/" + c.from), .action = FaultAction::kHold}));
    auto started =
        common::ChildProcess::start({.argv = {"python3", "-c", kWriteAndClose, at(c.from).string(), "new bytes\n"},
                                     .env = program_env(),
                                     .out = common::StdStream::kPipe});
    ASSERT_TRUE(started) << started.error().message;
    writer.emplace(std::move(*started));
    auto held = [&] {
      auto puts = requests_for(*bed_, "PUT", c.from);
      return puts.size() == 1 && puts.front().fault == "hold" && puts.front().status == 0;
    };
    ASSERT_TRUE(wait_until(held)) << "the save never reached the bucket\n" << mount_->log();

    // The rename, and other programs on the folder, end while the save is
    // still held.
    const std::vector<std::vector<std::string>> programs = {
        {"mv", at(c.from).string(), at(c.to).string()},
        {"touch", at("renaming/other.txt").string()},
        {"ls", "-la", at("renaming").string()},
    };
    for (const auto& argv : programs) {
      SCOPED_TRACE(argv.front());
      auto child = common::ChildProcess::start({.argv = argv, .env = program_env()});
      ASSERT_TRUE(child) << child.error().message;
      const bool ended = wait_until([&] { return child->has_exited().value_or(true); });
      if (!ended) {
        ADD_FAILURE() << "it waited for the save";
        waiting.push_back(std::move(*child));
        break;
      }
      auto status = child->wait();
      EXPECT_TRUE(status && status->success());
    }
    EXPECT_TRUE(held());

    ASSERT_TRUE(bed_->release_held());
    auto closed = common::capture_output(*writer);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->out, "close ok\n") << mount_->log();
    // The close returned once the bytes were under the new name and nothing
    // was left under the old one.
    const auto listed = boto3_listing(*bed_, kBucket, "renaming/");
    EXPECT_EQ(listed.count(c.from), 0u) << ::testing::PrintToString(listed);
    EXPECT_EQ(boto3_get(*bed_, kBucket, c.to), "new bytes\n");
    EXPECT_EQ(run_program({"cat", at(c.to).string()}).out, "new bytes\n");
    EXPECT_FALSE(fs::exists(at(c.from)));
  }
}

// A program waiting for a stalled storage is stopped by its signal at once;
// what the mount was asked to do still gets done once the storage answers.
TEST_F(MountSavingTest, AProgramWaitingForTheStorageCanBeStopped) {
  test_support::TempDir local;
  const std::string contents = random_bytes(256u << 10, 61);
  auto source = local.write("put.bin", contents);
  ASSERT_TRUE(source);
  ASSERT_TRUE(run_program({"mkdir", at("stalled-put").string()}).status.success()) << mount_->log();
  const struct {
    const char* what;
    test_support::FaultRule held;
    std::vector<std::string> argv;
    int signal;
  } cases[] = {
      {"ls of a folder whose listing is held",
       {.method = "GET", .path = "^/media/?$", .query = "prefix=stalled-list%2F", .action = FaultAction::kHold},
       {"ls", at("stalled-list").string()},
       SIGINT},
      {"cat of a file whose download is held",
       {.method = "GET", .path = exact_path("/media/stalled-get/a.txt"), .action = FaultAction::kHold},
       {"cat", at("stalled-get/a.txt").string()},
       SIGTERM},
      {"cp whose save is held",
       {.method = "PUT", .path = exact_path("/media/stalled-put/a.bin"), .action = FaultAction::kHold},
       {"cp", source->string(), at("stalled-put/a.bin").string()},
       SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reaped after the bed has let its request go, should the signal not
    // stop it.
    std::optional<common::ChildProcess> program;
    ReleaseHeld faults{*bed_};
    ASSERT_TRUE(bed_->clear_requests());
    ASSERT_TRUE(bed_->add_fault(c.held));
    auto started = common::ChildProcess::start({.argv = c.argv, .env = program_env()});
    ASSERT_TRUE(started) << started.error().message;
    program.emplace(std::move(*started));
    ASSERT_TRUE(wait_until([&] {
      auto log = bed_->requests();
      return log && std::any_of(log->begin(), log->end(), [](const LoggedRequest& r) { return r.fault == "hold"; });
    })) << "the request was never held\n"
        << mount_->log();

    program->kill(c.signal);
    EXPECT_TRUE(wait_until([&] { return program->has_exited().value_or(true); }))
        << "the program did not stop while its request was held";
    auto log = bed_->requests();
    ASSERT_TRUE(log);
    EXPECT_TRUE(std::any_of(log->begin(), log->end(), [](const LoggedRequest& r) {
      return r.fault == "hold" && r.status == 0;
    })) << "the request was no longer held";
    ASSERT_TRUE(bed_->release_held());
    auto ended = program->wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->signaled);
    EXPECT_EQ(ended->signal, c.signal);
  }
  // The save the stopped cp left goes on once the storage answers, whole.
  EXPECT_TRUE(wait_until([&] { return bed_->get_object(kBucket, "stalled-put/a.bin").value_or("") == contents; }));
  // And the mount answers as before.
  EXPECT_EQ(run_program({"cat", at("stalled-get/a.txt").string()}).out, "held back\n");
  EXPECT_TRUE(run_program({"ls", at("stalled-list").string()}).status.success());
}

// bash's `: > a && mv a b` and `echo hi > a; mv a b`: the file is saved at
// its last release, which may still be on its way when the rename comes.
constexpr char kRedirectThenRename[] = R"(
import os, sys
a, b, data = sys.argv[1], sys.argv[2], sys.argv[3].encode()
fd = os.open(a, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
out = os.dup(fd)
os.close(fd)
if data:
    os.write(out, data)
os.close(out)
os.rename(a, b)
print("renamed")
)";

TEST_F(MountSavingTest, AFileRenamedRightAfterItsRedirectionEndsUnderItsNewName) {
  const struct {
    const char* what;
    std::string from;
    std::string to;
    std::string data;
  } cases[] = {
      {": > a && mv a b", "redirected/emptied", "redirected/emptied-moved", ""},
      {"echo hi > a; mv a b", "redirected/hi", "redirected/hi-moved", "hi\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = python(kRedirectThenRename, {at(c.from).string(), at(c.to).string(), c.data});
    EXPECT_EQ(run.out, "renamed\n") << run.err << mount_->log();
    std::map<std::string, std::uint64_t> listed;
    EXPECT_TRUE(wait_until([&] {
      listed = boto3_listing(*bed_, kBucket, c.from);
      return listed == std::map<std::string, std::uint64_t>{{c.to, c.data.size()}};
    })) << ::testing::PrintToString(listed);
    EXPECT_EQ(boto3_get(*bed_, kBucket, c.to), c.data);
  }
}

// Two writers on one new name and readers in between, the first still
// writing throughout.
constexpr char kWhileWriting[] = R"(
import os, subprocess, sys
path = sys.argv[1]
folder, name = os.path.split(path)
first = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND, 0o666)
os.write(first, b"first line\n")
listed = subprocess.run(["ls", folder], capture_output=True, text=True).stdout.split()
print("listed" if name in listed else "not listed: " + " ".join(listed))
print("size", os.stat(path).st_size)
print("cat", subprocess.run(["cat", path], capture_output=True, text=True).stdout, end="")
second = os.open(path, os.O_WRONLY | os.O_APPEND)
os.write(second, b"second line\n")
os.close(second)
os.write(first, b"third line\n")
reader = os.open(path, os.O_RDONLY)
print("read", os.read(reader, 100).decode(), end="")
os.close(reader)
os.close(first)
print("closed")
)";

TEST_F(MountSavingTest, AFileBeingWrittenIsListedAndOpenedAgainFromWhatIsWritten) {
  ASSERT_TRUE(run_program({"mkdir", at("writing").string()}).status.success()) << mount_->log();
  auto run = python(kWhileWriting, {at("writing/log.txt").string()});
  EXPECT_EQ(run.out, "listed\nsize 11\ncat first line\nread first line\nsecond line\nthird line\nclosed\n")
      << run.err << mount_->log();
  EXPECT_EQ(boto3_get(*bed_, kBucket, "writing/log.txt"), "first line\nsecond line\nthird line\n");
  auto ls = run_program({"ls", at("writing").string()});
  EXPECT_EQ(ls.out, "log.txt\n") << ls.err;
}

// A descriptor opened for reading, kept open while another descriptor of the
// same file rewrites it and closes; then a fresh one.
constexpr char kReaderBesideWriter[] = R"(
import os, sys
path = sys.argv[1]
reader = os.open(path, os.O_RDONLY)
print("before:", os.pread(reader, 100, 0).decode(), end="")
writer = os.open(path, os.O_WRONLY | os.O_TRUNC)
os.write(writer, b"written by another descriptor\n")
print("while written:", os.pread(reader, 100, 0).decode(), end="")
os.close(writer)
print("after its close:", os.pread(reader, 100, 0).decode(), end="")
print("size:", os.fstat(reader).st_size)
fresh = os.open(path, os.O_RDONLY)
print("fresh:", os.pread(fresh, 100, 0).decode(), end="")
os.close(fresh)
os.close(reader)
)";

TEST_F(MountSavingTest, AReadingDescriptorSeesWhatAnotherDescriptorWrote) {
  auto run = python(kReaderBesideWriter, {at("shared/notes.txt").string()});
  EXPECT_EQ(run.out, std::string("before: ") + kOldContents +
                         "while written: written by another descriptor\n"
                         "after its close: written by another descriptor\n"
                         "size: 30\n"
                         "fresh: written by another descriptor\n")
      << run.err << mount_->log();
  EXPECT_EQ(boto3_get(*bed_, kBucket, "shared/notes.txt"), "written by another descriptor\n");
}

TEST_F(MountSavingTest, NamesTheBucketCannotHoldAreRefusedWhenTheyAreGiven) {
  const std::string source = (mount_->home() / "tmp" / "source.txt").string();
  std::ofstream(source) << "contents\n";
  ASSERT_TRUE(bed_->clear_requests());
  const std::vector<std::vector<std::string>> refused = {
      {"touch", at("names/ lead.txt").string()},
      {"cp", source, at("names/trail.txt ").string()},
      {"mkdir", at("names/ folder").string()},
  };
  for (const auto& argv : refused) {
    SCOPED_TRACE(argv.front() + " \"" + argv.back() + "\"");
    auto run = run_program(argv);
    EXPECT_FALSE(run.status.success());
    EXPECT_NE(run.err.find("Invalid argument"), std::string::npos) << run.err;
  }
  // The calls themselves fail (mv would read EINVAL from rename as a move
  // into the folder itself): a creation before anything is written.
  auto calls = python(R"(
import os, sys
folder = sys.argv[1]
for what, call in (("open", lambda: os.open(os.path.join(folder, "tab\t"), os.O_WRONLY | os.O_CREAT)),
                   ("rename", lambda: os.rename(os.path.join(folder, "ok.txt"), os.path.join(folder, "ok.txt ")))):
    try:
        call()
        print(what, "done")
    except OSError as e:
        print(what, os.strerror(e.errno))
)",
                      {at("names").string()});
  EXPECT_EQ(calls.out, "open Invalid argument\nrename Invalid argument\n") << calls.err;

  auto log = bed_->requests();
  ASSERT_TRUE(log);
  for (const auto& r : *log) EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method << " " << r.path;
  EXPECT_EQ(boto3_listing(*bed_, kBucket, "names/"), (std::map<std::string, std::uint64_t>{{"names/ok.txt", 3}}));
}

TEST_F(MountSavingTest, AFolderWithoutMarkerObjectsIsRemovedWithWhatIsInIt) {
  auto rm = run_program({"rm", "-r", at("loose").string()});
  EXPECT_TRUE(rm.status.success()) << rm.err << mount_->log();
  EXPECT_TRUE(boto3_listing(*bed_, kBucket, "loose/").empty());
  // The mount forgets the folder at once, but when its own listing of the
  // root has aged (a busy machine gets there), it asks the bridge again, whose
  // cached root listing still names the folder until that listing's
  // time-to-live: deleting an object forgets only its own folder's listing.
  std::string shown;
  EXPECT_TRUE(wait_until([&] {
    shown = run_program({"ls", mount_->point().string()}).out;
    return shown.find("loose") == std::string::npos;
  })) << shown;
}

// A tmpfs of `size` mounted on `at` for as long as the object lives (unmounted
// lazily, so that a mount still holding files there cannot keep it).
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& at, const std::string& size) : at_(at) {
    auto run = run_program({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", at.string()});
    mounted_ = run.status.success();
    why_ = run.err;
  }
  ~SmallTmpfs() {
    if (mounted_) (void)run_program({"umount", "-l", at_.string()});
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

// A writer that fills the staging folder: 1 MiB writes until one fails or
// 50 MiB are written, then close; what each said.
constexpr char kFillingWriter[] = R"(
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o666)
block = os.urandom(1 << 20)
try:
    for _ in range(50):
        os.write(fd, block)
    print("writes ok")
except OSError as e:
    print("write failed: " + os.strerror(e.errno))
try:
    os.close(fd)
    print("close ok")
except OSError as e:
    print("close failed: " + os.strerror(e.errno))
)";

TEST(MountStagingSpaceTest, AStagingCopyThatCouldNotBeWrittenIsNeverSaved) {
  if (auto why = fuse_unavailable()) GTEST_SKIP() << *why;
  auto bed = S3TestBed::start({.buckets = {kBucket}});
  ASSERT_TRUE(bed) << bed.error().message;
  const std::string old_contents = random_bytes(1u << 20, 51);
  ASSERT_TRUE(bed->put_object(kBucket, "space/old.bin", old_contents));
  MountProcess mount(*bed, kBucket);
  // The staging copies live in the mount's temporary folder: 20 MiB there.
  SmallTmpfs small(mount.home() / "tmp", "20m");
  ASSERT_TRUE(small.mounted()) << small.why();
  ASSERT_TRUE(mount.start()) << mount.log();

  const struct {
    const char* what;
    std::string key;
    bool existed;
  } cases[] = {
      {"over an object", "space/old.bin", true},
      {"a new name", "space/new.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = run_program({"python3", "-c", kFillingWriter, (mount / c.key).string()});
    EXPECT_EQ(run.out, "write failed: No space left on device\nclose failed: No space left on device\n")
        << run.err << mount.log();
    // Said once the copy is dropped, at the release after the close.
    EXPECT_TRUE(wait_until([&] { return mount.log().find("\"" + c.key + "\" was not saved") != std::string::npos; }))
        << mount.log();
    EXPECT_NE(mount.log().find("No space left on device"), std::string::npos) << mount.log();
    EXPECT_TRUE(requests_for(*bed, "PUT", c.key).empty());
    const auto listed = boto3_listing(*bed, kBucket, "space/");
    if (c.existed) {
      const std::string kept = boto3_get(*bed, kBucket, c.key);
      EXPECT_TRUE(kept == old_contents) << "the object now holds " << kept.size() << " other bytes";
    } else {
      EXPECT_EQ(listed.count(c.key), 0u) << ::testing::PrintToString(listed);
    }
  }
  EXPECT_TRUE(mount.stop(SIGTERM).success()) << mount.log();
}

// The staging folders of `home`'s temporary folder that belong to `pid`.
std::vector<fs::path> staging_folders_of(const fs::path& home, pid_t pid) {
  std::vector<fs::path> out;
  const std::string prefix = "tolvo-mount-" + std::to_string(pid) + "-";
  for (const auto& entry : fs::directory_iterator(home / "tmp")) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

TEST(MountLeftoversTest, AMountKilledDuringASaveLeavesItsStagingFolderToTheNextMount) {
  if (auto why = fuse_unavailable()) GTEST_SKIP() << *why;
  auto bed = S3TestBed::start({.buckets = {kBucket}});
  ASSERT_TRUE(bed) << bed.error().message;
  MountProcess mount(*bed, kBucket);
  // A folder of a mount that still runs (this process stands for it) and
  // one that is not a mount's at all stay whatever happens.
  const fs::path alive = mount.home() / "tmp" / ("tolvo-mount-" + std::to_string(::getpid()) + "-aB3xYz");
  const fs::path unrelated = mount.home() / "tmp" / "tolvo-mountain";
  fs::create_directories(alive);
  fs::create_directories(unrelated);
  std::ofstream(alive / "edit-123456") << "being written";
  ASSERT_TRUE(mount.start()) << mount.log();

  test_support::TempDir local;
  auto source = local.write("victim.bin", random_bytes(1u << 20, 41));
  ASSERT_TRUE(source);
  std::optional<common::ChildProcess> cp;  // reaped after the bed lets its save go
  ReleaseHeld faults{*bed};
  ASSERT_TRUE(bed->add_fault({.method = "PUT", .path = exact_path("/media/victim.bin"), .action = FaultAction::kHold}));
  auto started = common::ChildProcess::start(
      {.argv = {"cp", source->string(), (mount / "victim.bin").string()}, .env = program_env()});
  ASSERT_TRUE(started) << started.error().message;
  cp.emplace(std::move(*started));
  ASSERT_TRUE(wait_until([&] { return !requests_for(*bed, "PUT", "victim.bin").empty(); })) << mount.log();

  const pid_t killed = mount.pid();
  auto leftovers = staging_folders_of(mount.home(), killed);
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_FALSE(fs::is_empty(leftovers.front()));
  (void)mount.stop(SIGKILL);
  (void)common::capture_output(*cp);
  EXPECT_TRUE(fs::exists(leftovers.front()));

  ASSERT_TRUE(mount.start()) << mount.log();
  EXPECT_FALSE(fs::exists(leftovers.front())) << mount.log();
  EXPECT_EQ(staging_folders_of(mount.home(), mount.pid()).size(), 1u);
  EXPECT_TRUE(fs::exists(alive / "edit-123456"));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_TRUE(mount.stop(SIGTERM).success()) << mount.log();
  // Read once the mount has ended, when all it wrote has been read.
  EXPECT_NE(mount.log().find("removed 1 staging folder"), std::string::npos) << mount.log();
}

}  // namespace
}  // namespace tolvo::extension::test
