// tolvo-fileprovider-host as its callers run it: a child process fed request
// lines, against the loopback S3 bed (TLS, every signature checked by an
// independent signer), its lines read back, the bucket cross-checked with
// boto3.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/child_process.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "platform/fileprovider/base64.h"
#include "tests/extension/bed_config.h"
#include "tests/extension/host/host_process.h"
#include "tests/support/address_lookups.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/temp_dir.h"

namespace tolvo::extension::test {
namespace {

namespace fs = std::filesystem;
using common::Json;
using test_support::S3TestBed;

// One bucket serves the whole suite and is not emptied between tests, so a test plants its objects
// under a prefix of its own, such as "vanish/" or "whole/", and checks only that prefix. A new
// test that reuses a prefix would find older objects in its listings and snapshots. The fault
// rules spell the name out as "/media/...", so a change here has to be made there too.
constexpr char kBucket[] = "media";
// Answers give this long name as the parent of a top-level item even where a request may say
// "root" for the same container.
constexpr char kRoot[] = "NSFileProviderRootContainerItemIdentifier";
constexpr char kWorkingSet[] = "NSFileProviderWorkingSetContainerItemIdentifier";

// The identifier is "tolvo_" followed by the URL-safe base64 of a kind mark and the path, without
// padding. For the file "top" the text "f:top" encodes to "Zjp0b3A=", which gives "tolvo_Zjp0b3A".
std::string bridge_id(const std::string& path, bool folder) {
  // The identifier rule, computed here independently of both programs.
  return "tolvo_" + [&] {
    // The mark keeps a file and a folder of the same path apart: "keys/clash" has one identifier
    // as a file and another as a folder, and a request with the wrong one names no item.
    std::string b64 = platform::fileprovider::base64EncodedString((folder ? "d:" : "f:") + path);
    std::string out;
    for (char c : b64) {
      // The padding sign is dropped, and the two base64 signs that mean something in URLs and
      // paths are swapped for '-' and '_'.
      if (c != '=') out += c == '+' ? '-' : (c == '/' ? '_' : c);
    }
    return out;
  }();
}
std::string file_id(const std::string& path) { return bridge_id(path, false); }
std::string folder_id(const std::string& path) { return bridge_id(path, true); }

// A sync anchor is the journal version as eight bytes, highest first, in plain base64. Unlike an
// identifier it is not stripped or translated afterwards: version 3 becomes "AAAAAAAAAAM=".
std::string anchor_text(std::uint64_t version) {
  std::string bytes(8, '\0');
  // Fills from the last byte backwards, taking the lowest eight bits each time. Version 258 puts 2
  // in byte 7 and 1 in byte 6, and the rest stay zero.
  for (int i = 7; i >= 0; --i, version >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(version & 0xFF);
  return platform::fileprovider::base64EncodedString(bytes);
}

// The bridge keeps an entity tag without its quotes.
std::string unquoted(std::string etag) {
  // Both quotes must be there and be two separate characters, so a lone quote or a tag quoted on
  // one side only comes back unchanged.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

// Lower-case hex, the form in which snapshot() reports an object's digest, so the two can be
// compared as text.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first, and two digits for any byte, so 0x0a gives "0a" and the result is 64
    // characters long.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A request has to fit on one line because the line feed ends it; a line feed inside a JSON string
// is written escaped. Requests that are malformed or repeat a key cannot be built this way, since
// a Json object holds a key once, so those tests write their text by hand.
std::string line(Json request) { return common::dump_compact(request); }

// A file that cannot be opened reads as empty text, not as an error, so a comparison with expected
// contents that are not empty also shows that the file is there.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bed and its bucket are shared by the suite, while the home folder belongs to the fixture
// object, which GoogleTest makes anew for each test. Configuration, journal, log and local copies
// therefore start empty in each test, but objects and fault rules stay on the bed until someone
// removes them.
class HostBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto bed = S3TestBed::start({.buckets = {kBucket}});
    ASSERT_TRUE(bed) << bed.error().message;
    // Held through a plain pointer so that TearDownTestSuite ends the bed at a known moment and
    // not during the destruction of statics at exit.
    bed_ = new S3TestBed(std::move(*bed));
  }
  static void TearDownTestSuite() {
    delete bed_;
    bed_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(bed_, nullptr);
    // The request log is shared too. Emptying it here lets a test count or list requests as its
    // own.
    ASSERT_TRUE(bed_->clear_requests());
  }
  void TearDown() override {
    // Applies to each test without its asking: a request in the log with a bad signature fails the
    // test even when the answers looked right. A test that calls clear_requests() midway takes the
    // earlier requests out of this check.
    auto log = bed_->requests();
    ASSERT_TRUE(log);
    for (const auto& r : *log) EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path << " " << r.reason;
  }

  // The same folder that write_config() spells out relative to the home folder; the two must stay
  // in step. Fetched files land in "File Provider Storage" below it.
  fs::path container() const {
    return home_.path() / "Library" / "Group Containers" / "QM7ZX2RLT4.group.com.tolvo.fileprovider";
  }

  // The host application's configuration, where the extension looks first.
  void write_config(bool read_only) {
    // The tests call this before they start the host. It also creates the storage folder as a side
    // effect, which matters to a test that looks at who made that folder.
    ASSERT_TRUE(
        home_.write("Library/Group Containers/QM7ZX2RLT4.group.com.tolvo.fileprovider/File Provider "
                    "Storage/.tolvo-config.json",
                    bed_config(*bed_, kBucket, read_only)));
  }

  // HOME leads the host to this test's container, the log path keeps its plug-in log in the same
  // temporary folder, and the CA file lets it accept the loopback bed's TLS certificate.
  std::vector<std::string> host_env() const {
    std::vector<std::string> env = {"HOME=" + home_.path().string(),
                                    "TOLVO_PLUGIN_LOG_PATH=" + (home_.path() / "plugin.log").string(),
                                    "TOLVO_EXTRA_CA_FILE=" + bed_->ca_file().string()};
    for (auto& entry : test_support::bridge_child_environment()) env.push_back(std::move(entry));
    // getenv returns null when PATH is unset, and a string must not be built from null, so the
    // entry is then left out.
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    return env;
  }

  std::string plugin_log() const {
    std::ifstream in(home_.path() / "plugin.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Requests the bed holds now (a hold rule took them; not answered yet).
  static std::size_t held_requests() {
    // A request counts only while its status is 0; once released it has a status and drops out,
    // although its entry may still say "hold".
    std::size_t held = 0;
    const auto log = bed_->requests();
    // A log that cannot be read counts as nothing held, so a caller that polls simply asks again.
    for (const auto& r : log ? *log : std::vector<test_support::LoggedRequest>{}) {
      held += r.fault == "hold" && r.status == 0 ? 1 : 0;
    }
    return held;
  }

  // Keeps which methods were used and drops how often. Comparing the result with GET and HEAD
  // shows at once that no PUT, POST or DELETE was sent.
  static std::set<std::string> methods(const std::vector<test_support::LoggedRequest>& log) {
    std::set<std::string> out;
    for (const auto& r : log) out.insert(r.method);
    return out;
  }

  // The bucket under a prefix as boto3 reads it: key -> {"sha256","size"}.
  Json snapshot(const std::string& prefix) const {
    // The prefix is plain text, not a folder: "story" also takes in "story2/...", while "story/"
    // would not. An empty prefix reads the whole bucket.
    common::ProcessSpec spec;
    spec.argv = {"python3",      TOLVO_SOURCE_DIR "/tests/extension/host/bucket_snapshot.py",
                 "--ready-file", bed_->ready_file().string(),
                 kBucket,        prefix};
    auto run = common::run_and_capture(spec, {.timeout = std::chrono::seconds(120)});
    // Two failures end here: the script could not be run or timed out, or it ran and returned an
    // error. The null value returned differs from the empty object that stands for "no such keys",
    // so a check for an empty prefix does not pass by accident.
    if (!run || !run->status.success()) {
      ADD_FAILURE() << "bucket_snapshot.py failed: " << (run ? run->err : run.error().message);
      return Json();
    }
    return common::parse_json(run->out).value_or(Json());
  }

  static S3TestBed* bed_;
  test_support::TempDir home_;
};

S3TestBed* HostBed::bed_ = nullptr;

// One host process takes the read calls in turn and then a row of bad lines. The answers are
// counted only after it has ended, when no further line can arrive.
TEST_F(HostBed, TheReadRoadAndBadLines) {
  // No object named "docs/" is planted, so the folder "docs" in the listing exists only because
  // this key has it as a prefix.
  ASSERT_TRUE(bed_->put_object(kBucket, "docs/a.txt", "hello"));
  ASSERT_TRUE(bed_->put_object(kBucket, "top.txt", "top"));
  write_config(false);
  HostProcess host(host_env());

  host.send(line({{"id", 1}, {"call", "enumerate_items"}, {"container", kRoot}}));
  const Json listing = host.answer(1);
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  std::map<std::string, Json> top;
  // Keyed by filename, so the test does not depend on the order in which the listing names its
  // items.
  for (const auto& item : listing["result"]) top.emplace(item["filename"].get<std::string>(), item);
  // Stops the test before the lookups below: operator[] on the map would add a null entry for a
  // missing name and hide the real cause.
  ASSERT_TRUE(top.count("docs") && top.count("top.txt")) << listing.dump();
  // The whole object is compared, so an extra or missing member fails too. The version is copied
  // from the answer itself, which leaves a folder's version unchecked.
  EXPECT_EQ(top["docs"], (Json{{"capabilities", 47},
                               {"filename", "docs"},
                               {"folder", true},
                               {"identifier", folder_id("docs")},
                               {"parent", kRoot},
                               {"size", nullptr},
                               {"version", top["docs"]["version"]}}));

  // An id may be any JSON value and comes back unchanged; here it is a string among numbers.
  host.send(line({{"id", "two"}, {"call", "item"}, {"identifier", file_id("docs/a.txt")}}));
  const Json item = host.answer("two");
  const auto etag = bed_->head_object(kBucket, "docs/a.txt");
  ASSERT_TRUE(etag);
  EXPECT_EQ(item, (Json{{"id", "two"},
                        {"ok", true},
                        {"result",
                         {{"capabilities", 47},
                          {"filename", "a.txt"},
                          {"folder", false},
                          {"identifier", file_id("docs/a.txt")},
                          {"parent", folder_id("docs")},
                          {"size", 5},
                          {"version", unquoted(etag->etag)}}}}));

  // The home folder is new and the calls so far only read, so nothing has been recorded and the
  // version is still 0. Asking for changes since 0 then gives the same anchor and two empty lists.
  host.send(line({{"id", 3}, {"call", "current_anchor"}, {"container", kWorkingSet}}));
  EXPECT_EQ(host.answer(3)["result"], anchor_text(0));
  host.send(line({{"id", 4}, {"call", "enumerate_changes"}, {"container", kWorkingSet}, {"anchor", anchor_text(0)}}));
  EXPECT_EQ(host.answer(4)["result"],
            (Json{{"anchor", anchor_text(0)}, {"deleted", Json::array()}, {"updated", Json::array()}}));
  // Anchor 9 lies ahead of a journal that stands at 0, so it cannot have come from this one. The
  // host answers that it has expired, and does not report an empty set of changes.
  host.send(line({{"id", 5}, {"call", "enumerate_changes"}, {"container", kRoot}, {"anchor", anchor_text(9)}}));
  EXPECT_EQ(host.answer(5)["error"], (Json{{"code", -1002},
                                           {"description", "The sync anchor has expired."},
                                           {"domain", "NSFileProviderErrorDomain"}}));

  // The reason carries the bridge's own words with the path, while the description is the general
  // text that other bridge failures share.
  host.send(line({{"id", 6}, {"call", "item"}, {"identifier", file_id("docs/missing.txt")}}));
  EXPECT_EQ(host.answer(6)["error"],
            (Json{{"code", -1005},
                  {"description",
                   "The operation couldn’t be completed. (TolvoFileProviderExtension.BraskBridgeError error 0.)"},
                  {"domain", "NSFileProviderErrorDomain"},
                  {"reason", "item not found: docs/missing.txt"}}));

  // Bad lines are answered, never fatal; an empty line is a bad line too.
  host.send("not json");
  // Sends the line feed alone, which the host must answer like other bad lines and not skip.
  host.send("");
  host.send(line({{"id", "x"}, {"call", "rename"}, {"identifier", "I"}}));
  // The misspelt key is intended. An unknown key is refused by name; if it were ignored, the call
  // would create an empty file and report success.
  host.send(line({{"id", 7}, {"call", "create"}, {"parent", kRoot}, {"filename", "a"}, {"contens", "/tmp/a"}}));
  // 2,097,152 characters against a limit of 1,048,576. The host has to pass over the rest of the
  // line to its line feed, or the remainder would be read as further requests.
  host.send(std::string(2u << 20, 'x'));
  // Sent last, so its answer shows that the host still reads properly after the oversized line.
  host.send(line({{"id", 8}, {"call", "item"}, {"identifier", kRoot}}));
  EXPECT_EQ(host.answer(8)["result"]["filename"], "Media");
  EXPECT_EQ(host.answer("x")["error"]["description"], "unknown call \"rename\"");
  EXPECT_EQ(host.answer(7)["error"]["description"], "create takes no \"contens\"");

  host.close_input();
  // Joins the threads that read the host's output, so lines() below holds everything it wrote.
  const auto status = host.wait();
  EXPECT_TRUE(status.success()) << "code " << status.code << " signal " << status.signal << "\n" << host.err_tail();

  std::vector<std::string> bad;
  std::map<std::string, int> answers;
  for (const auto& l : host.lines()) {
    // Signal and progress lines carry no "ok" and are not answers.
    if (!l.contains("ok")) continue;
    // The key is the id as JSON text, so the string "two" counts under its quotes and the number 1
    // without. The three null ids are the lines from which no id could be read: the one that is
    // not JSON, the empty one and the overlong one.
    ++answers[l["id"].dump()];
    if (l["id"].is_null()) bad.push_back(l["error"]["description"].get<std::string>());
  }
  EXPECT_EQ(answers, (std::map<std::string, int>{{"\"two\"", 1},
                                                 {"\"x\"", 1},
                                                 {"1", 1},
                                                 {"3", 1},
                                                 {"4", 1},
                                                 {"5", 1},
                                                 {"6", 1},
                                                 {"7", 1},
                                                 {"8", 1},
                                                 {"null", 3}}));
  ASSERT_EQ(bad.size(), 3u);
  // Only the beginning is compared, because the parser's own message follows it. The order of the
  // three is fixed: they are expected in the order they were sent.
  EXPECT_EQ(bad[0].rfind("request line is not JSON: ", 0), 0u);
  EXPECT_EQ(bad[1], "request line is empty");
  EXPECT_EQ(bad[2], "request line longer than 1048576 bytes");
  // Reading sends no write to the bucket.
  EXPECT_EQ(methods(*bed_->requests()), (std::set<std::string>{"GET", "HEAD"}));
  EXPECT_NE(plugin_log().find("[fileprovider][extension:lifecycle] extension init "
                              "domainIdentifier=com.tolvo.fileprovider.domain displayName=Media\n"),
            std::string::npos);
}

// What the bucket no longer has is "no such item", which a caller may take
// as already done; a bucket that cannot be reached never reads as that.
TEST_F(HostBed, WhatTheBucketNoLongerHasIsNoSuchItemAndAnOutageIsNot) {
  ASSERT_TRUE(bed_->put_object(kBucket, "vanish/a.txt", "hello"));
  ASSERT_TRUE(bed_->put_object(kBucket, "vanish/dir/b.txt", "inner"));
  ASSERT_TRUE(bed_->put_object(kBucket, "vanish/kept.txt", "kept"));
  write_config(false);
  HostProcess host(host_env());
  const Json listing = host.call({{"call", "enumerate_items"}, {"container", folder_id("vanish")}});
  // Three entries: the two files and the folder "dir". The listing makes the bridge know them
  // before another client takes two of them away.
  ASSERT_EQ(listing["result"].size(), 3u) << listing.dump();
  ASSERT_TRUE(bed_->delete_object(kBucket, "vanish/a.txt"));
  // This was the only object under "vanish/dir/", so the folder disappears with it.
  ASSERT_TRUE(bed_->delete_object(kBucket, "vanish/dir/b.txt"));
  const struct {
    const char* what;
    Json request;
    long code;
    const char* reason;
  } cases[] = {
      {"fetch of a listed file gone",
       {{"call", "fetch"}, {"identifier", file_id("vanish/a.txt")}},
       -1005,
       "object not found: vanish/a.txt"},
      {"delete of a listed folder gone",
       {{"call", "delete"}, {"identifier", folder_id("vanish/dir")}},
       -1005,
       "directory not found: vanish/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json error = host.call(c.request)["error"];
    EXPECT_EQ(error.value("domain", ""), "NSFileProviderErrorDomain") << error.dump();
    EXPECT_EQ(error.value("code", 0), c.code) << error.dump();
    EXPECT_EQ(error.value("reason", ""), c.reason) << error.dump();
  }
  // The rule is persistent, so a second try by the host meets the same 503 and cannot slip through
  // to the object, which is still there.
  ASSERT_TRUE(bed_->add_fault({.method = "HEAD",
                               .path = test_support::exact_path("/media/vanish/kept.txt"),
                               .action = test_support::FaultAction::kRespond,
                               .status = 503,
                               .persistent = true}));
  const Json outage = host.call({{"call", "fetch"}, {"identifier", file_id("vanish/kept.txt")}})["error"];
  // The code must differ from the -1005 above: a caller that treats "no such item" as already
  // deleted would otherwise drop a file that still exists.
  EXPECT_EQ(outage.value("code", 0), -1004) << outage.dump();
  // The text ends after the colon because the answer has no body to quote.
  EXPECT_EQ(outage.value("reason", ""), "HEAD object failed (503): ") << outage.dump();
  // Rules outlive the test on the shared bed, so a persistent one has to be taken away here.
  ASSERT_TRUE(bed_->clear_faults());
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
}

// A fetch hands over the whole object its look-up described or an error;
// a wrong answer never becomes the local file.
TEST_F(HostBed, AFetchHandsOverTheWholeObjectOrAnError) {
  std::string bytes(90000, 'a');
  // Steps seven letters at a time: a, h, o, v, c and so on. Seven and 26 share no factor, so the
  // pattern runs through the whole alphabet before it repeats, and a body missing its first byte
  // differs from the original almost everywhere.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
  // The same length as the real object, so a check of the size alone cannot tell the two apart.
  const std::string other(bytes.size(), 'z');
  // The digest travels with the object as metadata. The last case below has the right status,
  // length and tag, which leaves the bytes themselves to give it away.
  ASSERT_TRUE(bed_->put_object(kBucket, "whole/clip.bin", bytes, {{"x-amz-meta-sha256", sha256_hex(bytes)}}));
  // Quotes are removed and put back, so the header has exactly one pair whichever form the look-up
  // returned.
  const std::string tag = "\"" + unquoted(bed_->head_object(kBucket, "whole/clip.bin").value().etag) + "\"";
  write_config(false);
  const fs::path local = container() / "File Provider Storage" / "whole" / "clip.bin";
  HostProcess host(host_env());
  // The cases go from obvious to subtle: a partial answer, a short one, a whole object of another
  // version, and wrong bytes under the right tag. The third rule answers twice, so asking once
  // more brings the same wrong version.
  const struct {
    const char* what;
    test_support::FaultRule fault;
  } cases[] = {
      {"a range", {.status = 206, .body = bytes.substr(0, 100), .headers = {{"ETag", tag}}}},
      {"fewer bytes", {.status = 200, .body = bytes.substr(1), .headers = {{"ETag", tag}}}},
      {"another version", {.status = 200, .body = other, .headers = {{"ETag", "\"0123\""}}, .times = 2}},
      {"other bytes under its tag", {.status = 200, .body = other, .headers = {{"ETag", tag}}}},
  };
  // Taken by value because the loop completes the rule with the method and path that the cases
  // share.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.fault.method = "GET";
    c.fault.path = test_support::exact_path("/media/whole/clip.bin");
    // Removes what the case before may have left unused, so a fetch meets only its own fault.
    ASSERT_TRUE(bed_->clear_faults());
    ASSERT_TRUE(bed_->add_fault(c.fault));
    const Json answer = host.call({{"call", "fetch"}, {"identifier", file_id("whole/clip.bin")}});
    const Json error = answer.value("error", Json::object());
    EXPECT_EQ(error.value("code", 0), -1004) << answer.dump();
    EXPECT_EQ(error.value("reason", "").rfind("download object failed: ", 0), 0u) << answer.dump();
    // Neither the wrong bytes nor a part of them may stand at the final path, where an application
    // would take them for the file.
    EXPECT_FALSE(fs::exists(local));
  }
  ASSERT_TRUE(bed_->clear_faults());
  // The same process and identifier as before: the four failures must not have left anything that
  // blocks a proper download.
  const Json fetched = host.call({{"call", "fetch"}, {"identifier", file_id("whole/clip.bin")}});
  ASSERT_EQ(fetched["ok"], true) << fetched.dump();
  // Compared inside EXPECT_TRUE, which keeps 90,000 bytes out of the message when it fails.
  EXPECT_TRUE(read_text(local) == bytes);
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
}

// Another client writes the file between this save's upload and the look-up
// after it: the save answers the version it wrote, not theirs.
TEST_F(HostBed, ASaveAnswersTheVersionItWrote) {
  const std::string ours = "our new contents", theirs = "their contents, written a moment later";
  ASSERT_TRUE(bed_->put_object(kBucket, "raced/doc.txt", "first"));
  // The same bytes elsewhere name the tag our upload gets.
  ASSERT_TRUE(bed_->put_object(kBucket, "raced-ref/doc.txt", ours));
  // Relies on the bed giving equal bytes an equal tag, so the tag is known before the save is
  // made.
  const std::string our_tag = unquoted(bed_->head_object(kBucket, "raced-ref/doc.txt").value().etag);
  write_config(false);
  const auto contents = home_.write("local/doc.txt", ours);
  ASSERT_TRUE(contents);
  // The save's own look-up passes; the one after its upload waits.
  const std::string path = test_support::exact_path("/media/raced/doc.txt");
  // The order of the two rules decides which look-up waits. With the hold first, the host would
  // stop before its upload, and the other client's version would arrive too early to test
  // anything.
  ASSERT_TRUE(bed_->add_fault({.method = "HEAD", .path = path, .action = test_support::FaultAction::kStall}));
  ASSERT_TRUE(bed_->add_fault({.method = "HEAD", .path = path, .action = test_support::FaultAction::kHold}));
  // Also runs when an ASSERT leaves the test early, so a held request or leftover rule does not
  // reach the next test. It is declared before the host and is therefore destroyed after it.
  struct ReleaseOnExit {
    S3TestBed* bed;
    ~ReleaseOnExit() { (void)bed->clear_faults(); }
  } release_on_exit{bed_};
  HostProcess host(host_env());
  host.send(line(
      {{"id", 1}, {"call", "modify"}, {"identifier", file_id("raced/doc.txt")}, {"contents", contents->string()}}));
  // One held request means that the upload is done and the look-up after it has reached the bed.
  // Only then may the other client write; earlier, the upload could overwrite its version.
  ASSERT_TRUE(test_support::wait_until([&] { return held_requests() == 1; })) << host.err_tail();
  ASSERT_TRUE(bed_->put_object(kBucket, "raced/doc.txt", theirs));
  ASSERT_TRUE(bed_->release_held());
  const Json saved = host.answer(1);
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  // The released look-up sees the other client's object of 38 bytes. The answer must still carry
  // the tag and the 16 bytes of this save, or the caller would believe that its copy matches
  // contents it has never seen.
  EXPECT_EQ(saved["result"]["version"], our_tag);
  EXPECT_EQ(saved["result"]["size"], ours.size());
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
  // The later write stands: the host did not upload a second time to win. The slash in the prefix
  // keeps "raced-ref/" out.
  EXPECT_EQ(snapshot("raced/"), (Json{{"raced/doc.txt", {{"sha256", sha256_hex(theirs)}, {"size", theirs.size()}}}}));
}

// Keys another client made that XML cannot carry as they are, and a file
// beside a folder of the same name: everything lists, and the odd key
// fetches as itself.
TEST_F(HostBed, OddKeysAndAFileBesideAFolderOfItsNameAllList) {
  // XML parsers turn a bare carriage return into a line feed, so a listing that carried this key
  // as it is would name a different object.
  const std::string cr = "keys/cr\rname.txt";
  // The bytes 1 and 4 are not allowed in XML 1.0 at all. In these literals the letter after the
  // hex escape must not be a hex digit, or the compiler would read it as part of the escape.
  for (const std::string& key : {std::string("keys/ctl\x01name.txt"), cr, std::string("keys/clash"),
                                 std::string("keys/clash/in.txt"), std::string("top\x04level.txt")}) {
    // The key is part of the contents, so a fetch shows which object it really reached.
    ASSERT_TRUE(bed_->put_object(kBucket, key, "bytes of " + key));
  }
  write_config(false);
  HostProcess host(host_env());
  const Json root = host.call({{"call", "enumerate_items"}, {"container", kRoot}});
  ASSERT_EQ(root["ok"], true) << root.dump();
  std::set<std::string> top;
  for (const auto& item : root["result"]) top.insert(item["identifier"].get<std::string>());
  EXPECT_TRUE(top.count(file_id("top\x04level.txt")) && top.count(folder_id("keys"))) << root.dump();

  const Json listing = host.call({{"call", "enumerate_items"}, {"container", folder_id("keys")}});
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  std::set<std::string> ids;
  for (const auto& item : listing["result"]) ids.insert(item["identifier"].get<std::string>());
  // The file and the folder "clash" both have to appear, told apart only by the kind mark in their
  // identifiers. "in.txt" lies one level down and must not be listed here.
  EXPECT_EQ(ids, (std::set<std::string>{file_id("keys/ctl\x01name.txt"), file_id(cr), file_id("keys/clash"),
                                        folder_id("keys/clash")}));

  const Json fetched = host.call({{"call", "fetch"}, {"identifier", file_id(cr)}});
  ASSERT_EQ(fetched["ok"], true) << fetched.dump();
  // Reads from the path in the answer, so the test does not fix how such a name is stored locally.
  EXPECT_EQ(read_text(fetched["result"]["path"].get<std::string>()), "bytes of " + cr);
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
}

// A file is made from a file: contents that are a folder, for a new item
// that is not one, are refused and nothing reaches the bucket.
TEST_F(HostBed, ACreateOfAFileFromAFolderIsRefused) {
  write_config(false);
  ASSERT_TRUE(home_.write("local/dir/inside.txt", "inside"));
  const std::string dir = (home_.path() / "local" / "dir").string();
  HostProcess host(host_env());
  // Asked twice, once with "folder" set to false and once without the key, because leaving it out
  // also means a file.
  const Json as_file =
      host.call({{"call", "create"}, {"parent", kRoot}, {"filename", "made"}, {"folder", false}, {"contents", dir}});
  const Json unsaid = host.call({{"call", "create"}, {"parent", kRoot}, {"filename", "made2"}, {"contents", dir}});
  for (const Json& answer : {as_file, unsaid}) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    // The domain is the host's own, so the request was turned down there and did not fail
    // somewhere in the bridge.
    EXPECT_EQ(answer["error"]["domain"], "TolvoFileProviderHost") << answer.dump();
    EXPECT_EQ(answer["error"]["description"], "\"contents\" is a folder; a folder is made with \"folder\": true");
  }
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
  // The prefix covers both "made" and "made2". An empty object means that neither key exists.
  EXPECT_EQ(snapshot("made"), Json::object());
}

TEST_F(HostBed, HostileLinesAreRefusedAndChangeNothing) {
  ASSERT_TRUE(bed_->put_object(kBucket, "keep/a.txt", "hello"));
  write_config(false);
  HostProcess host(host_env());
  // 140 KB nesting an id 70,000 levels deep, then a delete hidden behind a
  // repeated "call" and one behind a repeated "identifier".
  host.send(R"({"id":)" + std::string(70000, '[') + std::string(70000, ']') + R"(,"call":"item","identifier":"root"})");
  // A parser that keeps the last of two equal keys would see a delete of an existing file here,
  // while a reader of the first sees a harmless look-up. Refusing the repeat removes the question
  // of which one counts.
  host.send(R"({"id":2,"call":"item","call":"delete","identifier":")" + file_id("keep/a.txt") + R"("})");
  host.send(R"({"id":3,"call":"delete","identifier":"root","identifier":")" + file_id("keep/a.txt") + R"("})");
  // An ordinary request behind the three bad ones, to show that the host is still serving.
  host.send(line({{"id", 4}, {"call", "item"}, {"identifier", file_id("keep/a.txt")}}));
  EXPECT_EQ(host.answer(2)["error"]["description"], "request repeats the key \"call\"");
  EXPECT_EQ(host.answer(3)["error"]["description"], "request repeats the key \"identifier\"");
  EXPECT_EQ(host.answer(4)["result"]["filename"], "a.txt");
  host.close_input();
  const auto status = host.wait();
  EXPECT_TRUE(status.success()) << "code " << status.code << " signal " << status.signal << "\n" << host.err_tail();
  std::vector<std::string> unanswerable;
  for (const auto& l : host.lines()) {
    if (l.contains("ok") && l["id"].is_null()) unanswerable.push_back(l["error"]["description"].get<std::string>());
  }
  // The deep line is answered under a null id, since its own id was the nested value. The two
  // requests with repeated keys had readable ids and are answered under them, so just one entry is
  // expected.
  EXPECT_EQ(unanswerable, std::vector<std::string>{"request nests deeper than 32 levels"});
  EXPECT_EQ(snapshot("keep/"), (Json{{"keep/a.txt", {{"sha256", sha256_hex("hello")}, {"size", 5}}}}));
  EXPECT_EQ(methods(*bed_->requests()), (std::set<std::string>{"GET", "HEAD"}));
}

TEST_F(HostBed, AFailedBridgeCallAnswersWithItsCause) {
  // A rename copies the object to its new key and then removes the old one. When the copy fails,
  // the removal must not happen, or the contents would be lost.
  ASSERT_TRUE(bed_->put_object(kBucket, "cause/a.txt", "hello"));
  write_config(false);
  // The server-side copy of a rename fails.
  ASSERT_TRUE(bed_->add_fault({.method = "PUT",
                               .path = test_support::exact_path("/media/cause/b.txt"),
                               .action = test_support::FaultAction::kRespond,
                               .status = 500,
                               .body = "<Error><Code>InternalError</Code></Error>"}));
  HostProcess host(host_env());
  host.send(line({{"id", 1}, {"call", "modify"}, {"identifier", file_id("cause/a.txt")}, {"filename", "b.txt"}}));
  Json error = host.answer(1)["error"];
  EXPECT_EQ(error["code"], -1004);
  EXPECT_EQ(error["domain"], "NSFileProviderErrorDomain");
  EXPECT_EQ(error["description"],
            "The operation couldn’t be completed. (TolvoFileProviderExtension.BraskBridgeError error 0.)");
  // The status and the body of the bed's answer both reach the caller, behind the step that
  // failed.
  EXPECT_EQ(error["reason"], "copy object failed (500): <Error><Code>InternalError</Code></Error>");
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
  // The source is untouched, and no "cause/b.txt" has appeared.
  EXPECT_EQ(snapshot("cause/"), (Json{{"cause/a.txt", {{"sha256", sha256_hex("hello")}, {"size", 5}}}}));
  ASSERT_TRUE(bed_->clear_faults());
}

TEST_F(HostBed, IdentifiersThatNameNoSuchItemChangeNothing) {
  ASSERT_TRUE(bed_->put_object(kBucket, "ids/a.txt", "hello"));
  ASSERT_TRUE(bed_->put_object(kBucket, "ids/dir/b.txt", "inner"));
  ASSERT_TRUE(bed_->put_object(kBucket, "ids/flip", "a file"));
  write_config(false);
  const auto contents = home_.write("local/new.txt", "new contents");
  ASSERT_TRUE(contents);
  HostProcess host(host_env());
  // The bridge has seen "ids/flip" as a file; then another client makes it a folder.
  ASSERT_EQ(host.call({{"call", "item"}, {"identifier", file_id("ids/flip")}})["ok"], true);
  ASSERT_TRUE(bed_->delete_object(kBucket, "ids/flip"));
  ASSERT_TRUE(bed_->put_object(kBucket, "ids/flip/c.txt", "inside"));
  // From here on the log tells what the requests under test sent, without the look-up that
  // prepared them.
  ASSERT_TRUE(bed_->clear_requests());
  // The whole bucket, other tests' objects included: a stray write anywhere shows.
  const Json bucket_before = snapshot("");

  const std::string c = contents->string();
  // Three kinds of wrong identifier: one with the right beginning but characters that base64 does
  // not have, one without any known form, and well-formed ones that name the wrong kind of item,
  // such as a file used as a parent.
  const struct {
    const char* what;
    Json request;
  } cases[] = {
      {"item, undecodable", {{"call", "item"}, {"identifier", "tolvo_%%"}}},
      {"listing, no known form", {{"call", "enumerate_items"}, {"container", "garbage"}}},
      {"listing, a file", {{"call", "enumerate_items"}, {"container", file_id("ids/a.txt")}}},
      {"anchor, the trash", {{"call", "current_anchor"}, {"container", "NSFileProviderTrashContainerItemIdentifier"}}},
      {"fetch, undecodable", {{"call", "fetch"}, {"identifier", "tolvo_%%"}}},
      {"delete, no known form", {{"call", "delete"}, {"identifier", "garbage"}}},
      {"new contents, no known form", {{"call", "modify"}, {"identifier", "garbage"}, {"contents", c}}},
      {"create under an undecodable parent",
       {{"call", "create"}, {"parent", "tolvo_%%"}, {"filename", "x.txt"}, {"contents", c}}},
      {"create under a file",
       {{"call", "create"}, {"parent", file_id("ids/a.txt")}, {"filename", "y.txt"}, {"contents", c}}},
      {"move into a file",
       {{"call", "modify"}, {"identifier", file_id("ids/dir/b.txt")}, {"parent", file_id("ids/a.txt")}}},
      {"new contents for a folder", {{"call", "modify"}, {"identifier", folder_id("ids/dir")}, {"contents", c}}},
      {"new contents for a file that became a folder",
       {{"call", "modify"}, {"identifier", file_id("ids/flip")}, {"contents", c}}},
      {"new contents for the root", {{"call", "modify"}, {"identifier", "root"}, {"contents", c}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Json answer = host.call(k.request);
    // Falls back to an empty object, so a request that wrongly succeeds gives ordinary failed
    // checks and its full answer in the message.
    const Json error = answer.value("error", Json::object());
    EXPECT_EQ(error.value("domain", ""), "NSFileProviderErrorDomain") << answer.dump();
    EXPECT_EQ(error.value("code", 0), -1005) << answer.dump();
    // The reason's wording differs from case to case; only its presence is required.
    EXPECT_TRUE(error.value("reason", Json()).is_string()) << answer.dump();
  }
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
  // A signal tells the system that a container has changed, so a refused request must not send
  // one.
  EXPECT_TRUE(host.lines_with("signal").empty());
  // Nothing was written: the folders and everything in them are as they were.
  const auto sent = methods(*bed_->requests());
  // Some refusals are decided from the identifier alone and others need a look at the bucket, so
  // both no requests and reads are accepted. A write makes the set differ from both.
  EXPECT_TRUE(sent.empty() || sent == (std::set<std::string>{"GET", "HEAD"})) << sent.size();
  auto entry = [](const std::string& bytes) { return Json{{"sha256", sha256_hex(bytes)}, {"size", bytes.size()}}; };
  EXPECT_EQ(
      snapshot("ids/"),
      (Json{{"ids/a.txt", entry("hello")}, {"ids/dir/b.txt", entry("inner")}, {"ids/flip/c.txt", entry("inside")}}));
  // Catches a write outside "ids/", for example at the root, which the check above would miss.
  EXPECT_EQ(snapshot(""), bucket_before);
}

TEST_F(HostBed, AFolderByAnyOfItsNamesGetsItsChanges) {
  write_config(false);
  const auto contents = home_.write("local/new.txt", "new");
  ASSERT_TRUE(contents);
  HostProcess host(host_env());
  // The three creates record one change each, which takes the journal from 0 to 3.
  ASSERT_EQ(
      host.call(
          {{"call", "create"}, {"parent", "root"}, {"filename", "top.txt"}, {"contents", contents->string()}})["ok"],
      true);
  ASSERT_EQ(host.call({{"call", "create"}, {"parent", "root"}, {"filename", "sub"}, {"folder", true}})["ok"], true);
  ASSERT_EQ(host.call({{"call", "create"},
                       {"parent", folder_id("sub")},
                       {"filename", "in.txt"},
                       {"contents", contents->string()}})["ok"],
            true);
  // The root as "root" or by its container name, a folder with slashes
  // around its path in the identifier: each sees what was recorded for it.
  const struct {
    std::string container;
    std::string item;
  } cases[] = {
      {"root", file_id("top.txt")}, {kRoot, file_id("top.txt")}, {bridge_id("/sub/", true), file_id("sub/in.txt")}};
  // The third container decodes to "/sub/" and must be treated as "sub". Taken literally it would
  // match no recorded change, and the answer would be an empty list without an error.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.container);
    const Json answer =
        host.call({{"call", "enumerate_changes"}, {"container", k.container}, {"anchor", anchor_text(0)}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    std::set<std::string> updated;
    for (const auto& item : answer["result"]["updated"]) updated.insert(item["identifier"].get<std::string>());
    // Looks for the one expected item and allows others: the root, for example, also has the new
    // folder "sub" to report.
    EXPECT_TRUE(updated.count(k.item)) << answer.dump();
    // The version is 3 in each case, although "sub" had only one change inside it: the count runs
    // over the whole domain, not by folder.
    EXPECT_EQ(answer["result"]["anchor"], anchor_text(3));
  }
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
}

TEST_F(HostBed, AFileThatBecameAFolderCanBeFetchedAndLocalFoldersArePrivate) {
  ASSERT_TRUE(bed_->put_object(kBucket, "flip", "the old file"));
  ASSERT_TRUE(bed_->put_object(kBucket, "linked/x.txt", "x"));
  // The configuration goes into the container itself and not into the storage folder, so the test
  // does not create that folder beforehand.
  ASSERT_TRUE(home_.write("Library/Group Containers/QM7ZX2RLT4.group.com.tolvo.fileprovider/config.json",
                          bed_config(*bed_, kBucket)));
  const fs::path storage = container() / "File Provider Storage";
  HostProcess host(host_env());
  ASSERT_EQ(host.call({{"call", "fetch"}, {"identifier", file_id("flip")}})["ok"], true);
  ASSERT_TRUE(fs::is_regular_file(storage / "flip"));

  // Another client turns the file into a folder: the old copy is in the way.
  ASSERT_TRUE(bed_->delete_object(kBucket, "flip"));
  ASSERT_TRUE(bed_->put_object(kBucket, "flip/inside.txt", "inside"));
  // Needs a folder where the regular file "flip" still lies from the first fetch. The stale copy
  // has to give way, or the new file could not be stored.
  const Json fetched = host.call({{"call", "fetch"}, {"identifier", file_id("flip/inside.txt")}});
  ASSERT_EQ(fetched["ok"], true) << fetched.dump();
  EXPECT_EQ(fetched["result"]["path"], (storage / "flip" / "inside.txt").string());
  EXPECT_EQ(read_text(storage / "flip" / "inside.txt"), "inside");

  // A link in the storage folder is never followed out of it.
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  // If the link were followed, the fetch would write "x.txt" into the folder outside the storage.
  fs::create_directory_symlink(outside, storage / "linked");
  Json refused = host.call({{"call", "fetch"}, {"identifier", file_id("linked/x.txt")}});
  EXPECT_EQ(refused["error"]["domain"], "NSCocoaErrorDomain") << refused.dump();
  EXPECT_TRUE(refused["error"]["reason"].is_string()) << refused.dump();
  EXPECT_TRUE(fs::is_empty(outside));
  // The link is left in place: unlike the stale file above, it is neither replaced nor removed to
  // make room.
  EXPECT_TRUE(fs::is_symlink(storage / "linked"));

  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
  // What holds the user's files is the user's alone (the storage folder
  // itself is the bridge's to make).
  for (const fs::path& folder : {storage / "flip", container() / "cache", container() / "cache" / "hydrated"}) {
    SCOPED_TRACE(folder);
    // Exactly 0700: full rights for the owner and none for group or others. The mask leaves out
    // the set-id and sticky bits, which are not part of the check.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(HostBed, NamesTheBucketCannotRoundTripAreRefusedAndTheFolderStaysListable) {
  ASSERT_TRUE(bed_->put_object(kBucket, "ctl/ok.txt", "ok"));
  write_config(false);
  const auto contents = home_.write("local/new.txt", "new");
  ASSERT_TRUE(contents);
  HostProcess host(host_env());
  // Two names hold control characters, and the third has 256 characters, one more than the 255
  // bytes that common file systems allow for a name.
  for (const std::string& name : {std::string("bad\x01name"), std::string("tab\tname"), std::string(256, 'n')}) {
    // Shows the length because the names themselves would print badly. The first two are both 8
    // long, so the trace does not tell them apart.
    SCOPED_TRACE(name.size());
    Json made = host.call(
        {{"call", "create"}, {"parent", folder_id("ctl")}, {"filename", name}, {"contents", contents->string()}});
    EXPECT_EQ(made["error"]["code"], 514) << made.dump();
    EXPECT_EQ(made["error"]["domain"], "NSCocoaErrorDomain") << made.dump();
    // The rename must be refused before anything is copied or removed, because the same file is
    // used again in the next round and must be all that is listed at the end.
    Json renamed = host.call({{"call", "modify"}, {"identifier", file_id("ctl/ok.txt")}, {"filename", name}});
    EXPECT_EQ(renamed["error"]["code"], 514) << renamed.dump();
  }
  const Json listing = host.call({{"call", "enumerate_items"}, {"container", folder_id("ctl")}});
  ASSERT_EQ(listing["ok"], true) << listing.dump();
  ASSERT_EQ(listing["result"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["result"][0]["filename"], "ok.txt");
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
  EXPECT_EQ(snapshot("ctl/"), (Json{{"ctl/ok.txt", {{"sha256", sha256_hex("ok")}, {"size", 2}}}}));
}

TEST_F(HostBed, AFifoAtTheLogPathIsNeverWrittenAndTheHostEnds) {
  write_config(false);
  const fs::path fifo = home_.path() / "plugin.log";
  // Made before the host starts, so that the host finds the FIFO already at its log path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader is there, so a writer that took the FIFO for the log would not
  // block but send its lines here.
  const common::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  HostProcess host(host_env());
  host.send(line({{"id", 1}, {"call", "item"}, {"identifier", kRoot}}));
  EXPECT_EQ(host.answer(1)["ok"], true);
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();
  char buffer[256];
  // Zero means that no writer has it open, and -1 that one has but sent nothing. A positive count
  // would be log lines that went into the FIFO.
  EXPECT_LE(::read(reader.get(), buffer, sizeof buffer), 0);
  // Asks about the entry itself without following links: the host must not have put a regular file
  // in its place either.
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
}

TEST_F(HostBed, TheWholeRoadAndTheBucketAfterwards) {
  write_config(false);
  std::string a_text(200 * 1024, 'a');
  const auto a = home_.write("local/a.txt", a_text);
  const auto x = home_.write("local/x.txt", "x contents");
  const auto changed = home_.write("local/a2.txt", "changed");
  ASSERT_TRUE(a && x && changed);
  HostProcess host(host_env());
  // Records a failure and goes on, because an ASSERT cannot be used in a lambda that returns a
  // value. After a failure the result is null, so the checks that use it fail as well.
  auto ok = [&](Json request) {
    const Json answer = host.call(std::move(request));
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer.value("result", Json());
  };

  // The first request stops the test if it fails, since the steps that follow build on this
  // folder.
  const Json first = host.call({{"call", "create"}, {"parent", kRoot}, {"filename", "story"}, {"folder", true}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(first["result"]["identifier"], folder_id("story"));
  // The name begins with "story" on purpose of the later steps: work on the folder "story" must
  // match its path with the slash and leave "story2" alone.
  EXPECT_EQ(ok({{"call", "create"}, {"parent", kRoot}, {"filename", "story2"}, {"folder", true}})["identifier"],
            folder_id("story2"));
  const Json made =
      ok({{"call", "create"}, {"parent", folder_id("story")}, {"filename", "a.txt"}, {"contents", a->string()}});
  EXPECT_EQ(made["identifier"], file_id("story/a.txt"));
  EXPECT_EQ(made["size"], a_text.size());
  // Without "contents" a file is still made, with no bytes in it.
  EXPECT_EQ(ok({{"call", "create"}, {"parent", folder_id("story")}, {"filename", "empty.txt"}})["size"], 0);
  ok({{"call", "create"}, {"parent", folder_id("story")}, {"filename", "inner"}, {"folder", true}});
  ok({{"call", "create"}, {"parent", folder_id("story/inner")}, {"filename", "x.txt"}, {"contents", x->string()}});
  ok({{"call", "create"}, {"parent", folder_id("story")}, {"filename", "gone"}, {"folder", true}});
  ok({{"call", "create"}, {"parent", folder_id("story/gone")}, {"filename", "g.txt"}, {"contents", x->string()}});

  // Fetch: the local file, its progress to the total, a journal entry, signals.
  const Json fetched = ok({{"call", "fetch"}, {"identifier", file_id("story/a.txt")}});
  EXPECT_EQ(fetched["item"]["identifier"], file_id("story/a.txt"));
  const fs::path local = fetched["path"].get<std::string>();
  EXPECT_EQ(local, container() / "File Provider Storage" / "story" / "a.txt");
  std::ifstream in(local, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), a_text);
  bool reached_total = false;
  for (const auto& p : host.lines_with("progress")) {
    // There may be several progress lines; one of them must reach 204,800 of 204,800. The lines
    // are read without waiting, so the host has to write its progress before the answer to the
    // fetch.
    if (p["identifier"] == file_id("story/a.txt") && p["done"] == a_text.size() && p["total"] == a_text.size()) {
      reached_total = true;
    }
  }
  EXPECT_TRUE(reached_total);
  const Json changes =
      ok({{"call", "enumerate_changes"}, {"container", folder_id("story")}, {"anchor", anchor_text(0)}});
  std::set<std::string> updated;
  for (const auto& item : changes["updated"]) updated.insert(item["identifier"].get<std::string>());
  EXPECT_TRUE(updated.count(file_id("story/a.txt")));
  // The anchor handed out with the changes is the current one, so a caller that stores it does not
  // get the same changes again.
  EXPECT_EQ(changes["anchor"], ok({{"call", "current_anchor"}, {"container", folder_id("story")}}));

  // Rename a folder, then move it into another.
  EXPECT_EQ(ok({{"call", "modify"}, {"identifier", folder_id("story/inner")}, {"filename", "renamed"}})["identifier"],
            folder_id("story/renamed"));
  const Json moved =
      ok({{"call", "modify"}, {"identifier", folder_id("story/renamed")}, {"parent", folder_id("story2")}});
  EXPECT_EQ(moved["identifier"], folder_id("story2/renamed"));
  EXPECT_EQ(moved["parent"], folder_id("story2"));
  // New contents for a file; delete a file and a folder.
  EXPECT_EQ(ok({{"call", "modify"}, {"identifier", file_id("story/a.txt")}, {"contents", changed->string()}})["size"],
            7);
  // A delete has nothing to describe; it succeeds with a null result.
  EXPECT_TRUE(ok({{"call", "delete"}, {"identifier", file_id("story/empty.txt")}}).is_null());
  EXPECT_TRUE(ok({{"call", "delete"}, {"identifier", folder_id("story/gone")}}).is_null());

  // The two refusals: nothing reaches the bucket's contents.
  EXPECT_EQ(host.call({{"call", "delete"}, {"identifier", file_id("story2/renamed")}})["error"]["code"], -1005);
  // A name with a space at its end is refused here, and one with a space at its start in the next
  // request.
  EXPECT_EQ(
      host.call({{"call", "modify"}, {"identifier", file_id("story/a.txt")}, {"filename", "a.txt "}})["error"]["code"],
      514);
  EXPECT_EQ(host.call({{"call", "create"}, {"parent", folder_id("story")}, {"filename", " b.txt"}})["error"]["code"],
            514);

  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();

  std::set<std::string> signalled;
  for (const auto& s : host.lines_with("signal")) signalled.insert(s.get<std::string>());
  EXPECT_TRUE(signalled.count(folder_id("story")) && signalled.count(folder_id("story2")) && signalled.count(kRoot) &&
              signalled.count(kWorkingSet));

  // The bucket as an independent client reads it.
  auto entry = [](const std::string& bytes) { return Json{{"sha256", sha256_hex(bytes)}, {"size", bytes.size()}}; };
  // Keys that end in a slash are the empty objects that stand for folders. "x.txt" came along
  // through both the rename and the move, and nothing is left of "story/inner/", "story/gone/" or
  // "empty.txt".
  EXPECT_EQ(snapshot("story"), (Json{{"story/", entry("")},
                                     {"story/a.txt", entry("changed")},
                                     {"story2/", entry("")},
                                     {"story2/renamed/", entry("")},
                                     {"story2/renamed/x.txt", entry("x contents")}}));
}

TEST_F(HostBed, AReadOnlyDomainSendsNothingToTheBucket) {
  ASSERT_TRUE(bed_->put_object(kBucket, "ro/a.txt", "hello"));
  write_config(true);
  const auto contents = home_.write("local/new.txt", "new");
  ASSERT_TRUE(contents);
  // Lets the test demand an empty log at the end: from here on not even a read is expected.
  ASSERT_TRUE(bed_->clear_requests());
  HostProcess host(host_env());
  host.send(line({{"id", 1},
                  {"call", "create"},
                  {"parent", folder_id("ro")},
                  {"filename", "new.txt"},
                  {"contents", contents->string()}}));
  host.send(line({{"id", 2}, {"call", "create"}, {"parent", folder_id("ro")}, {"filename", "dir"}, {"folder", true}}));
  host.send(line({{"id", 3}, {"call", "modify"}, {"identifier", file_id("ro/a.txt")}, {"filename", "b.txt"}}));
  host.send(
      line({{"id", 4}, {"call", "modify"}, {"identifier", file_id("ro/a.txt")}, {"contents", contents->string()}}));
  host.send(line({{"id", 5}, {"call", "delete"}, {"identifier", file_id("ro/a.txt")}}));
  // The input ends before any answer is read, so the host must still answer what it has already
  // taken in.
  host.close_input();
  for (int id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    // The whole error is compared, so it must have no "reason": the refusal comes from the
    // domain's own setting and not from a failed call.
    EXPECT_EQ(host.answer(id)["error"], (Json{{"code", 513},
                                              {"description", "This FileProvider domain is read-only."},
                                              {"domain", "NSCocoaErrorDomain"}}));
  }
  EXPECT_TRUE(host.wait().success());
  EXPECT_TRUE(bed_->requests()->empty());
  EXPECT_TRUE(host.lines_with("signal").empty());
}

TEST_F(HostBed, AnswersLeaveAsTheyCompleteAndEndOfInputFinishesWhatIsRunning) {
  ASSERT_TRUE(bed_->put_object(kBucket, "slow/a.txt", "hello"));
  ASSERT_TRUE(bed_->put_object(kBucket, "slow/b.txt", "quick"));
  write_config(false);
  // The look-up of a.txt waits at the bed until the test lets it go.
  ASSERT_TRUE(bed_->add_fault({.method = "HEAD",
                               .path = test_support::exact_path("/media/slow/a.txt"),
                               .action = test_support::FaultAction::kHold}));
  struct ReleaseOnExit {
    S3TestBed* bed;
    ~ReleaseOnExit() { (void)bed->clear_faults(); }
  } release_on_exit{bed_};
  HostProcess host(host_env());
  host.send(line({{"id", 1}, {"call", "item"}, {"identifier", file_id("slow/a.txt")}}));
  host.send(line({{"id", 2}, {"call", "item"}, {"identifier", file_id("slow/b.txt")}}));
  // Makes sure that the first look-up is really waiting at the bed. Without this the second could
  // be answered first by luck, and the test would prove nothing.
  ASSERT_TRUE(test_support::wait_until([&] { return held_requests() == 1; })) << host.err_tail();
  // The quick look-up does not wait behind the held one.
  EXPECT_EQ(host.answer(2)["result"]["filename"], "b.txt");
  // The input ends while a.txt is still held; its look-up is still answered.
  host.close_input();
  // Released only after the input has closed, so the answer to a.txt is necessarily written after
  // that.
  ASSERT_TRUE(bed_->release_held());
  const auto status = host.wait();
  EXPECT_TRUE(status.success()) << host.err_tail();
  const auto lines = host.lines();
  // Two look-ups give two answers and nothing else, as they cause no progress or signal lines. The
  // order checked below is the order in which the answers left the host, not that of the requests.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["id"], 2);
  EXPECT_EQ(lines[0]["result"]["filename"], "b.txt");
  EXPECT_EQ(lines[1]["id"], 1);
  EXPECT_EQ(lines[1]["result"]["filename"], "a.txt");
}

TEST_F(HostBed, ManyFetchesAtOnceAreAllInFlightTogetherAndEachGetsItsOwnBytes) {
  // More fetches than the storage agent keeps idle connections (16), so a
  // cap on connections, a narrow worker pool or a lock around the bridge's
  // calls would leave some of them unsent while the others are held.
  constexpr std::size_t kFetches = 40;
  std::vector<std::string> contents(kFetches);
  for (std::size_t i = 0; i < kFetches; ++i) {
    // The letters repeat after 26 files, but the length grows by one byte each time, so no two
    // files have the same size.
    contents[i] = std::string(16 * 1024 + i, static_cast<char>('a' + i % 26));
    // The label is exactly 12 characters long, so the replacement keeps the length. Starting at
    // 1000 keeps the number at four digits for the 40 files.
    contents[i].replace(0, 12, "file " + std::to_string(1000 + i) + "   ");
    ASSERT_TRUE(bed_->put_object(kBucket, "burst/f-" + std::to_string(i) + ".bin", contents[i]));
  }
  write_config(false);
  // Every object download waits at the bed until all of them have arrived.
  ASSERT_TRUE(bed_->add_fault({.method = "GET",
                               .path = "^/media/burst/",
                               .action = test_support::FaultAction::kHold,
                               .seconds = 600,
                               .persistent = true}));
  struct ReleaseOnExit {
    S3TestBed* bed;
    ~ReleaseOnExit() { (void)bed->clear_faults(); }
  } release_on_exit{bed_};

  HostProcess host(host_env());
  // Sends without waiting. HostProcess::call() would wait for the first answer, which cannot come
  // while its download is held.
  for (std::size_t i = 0; i < kFetches; ++i) {
    host.send(line({{"id", static_cast<int>(i)},
                    {"call", "fetch"},
                    {"identifier", file_id("burst/f-" + std::to_string(i) + ".bin")}}));
  }
  // Narrower than held_requests(): only downloads count here, because the rule holds only GET
  // requests.
  auto held_gets = [&] {
    std::size_t held = 0;
    const auto log = bed_->requests();
    for (const auto& r : log ? *log : std::vector<test_support::LoggedRequest>{}) {
      held += r.method == "GET" && r.fault == "hold" && r.status == 0 ? 1 : 0;
    }
    return held;
  };
  // Waits for the condition; the bound only keeps a broken host from hanging
  // the suite.
  std::size_t held = 0;
  // The condition both takes a new count and tests it. At 20 ms a round, 6000 rounds are at least
  // 120 seconds, well within the 600 seconds of the hold, so downloads do not leave the count
  // while others are still arriving.
  for (int polls = 0; polls < 6000 && (held = held_gets()) < kFetches; ++polls) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(held, kFetches) << "downloads in flight at once\n" << host.err_tail();
  // Removes the rule as well as letting the held downloads go, so a GET that comes later is not
  // caught by it.
  ASSERT_TRUE(bed_->clear_faults());

  for (std::size_t i = 0; i < kFetches; ++i) {
    SCOPED_TRACE("fetch " + std::to_string(i));
    const Json answer = host.answer(static_cast<int>(i));
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["item"]["size"], contents[i].size());
    // With 40 downloads running together, bytes or paths mixed up between them would show here,
    // since both the label and the size belong to one file only.
    EXPECT_EQ(read_text(answer["result"]["path"].get<std::string>()), contents[i]);
  }
  host.close_input();
  EXPECT_TRUE(host.wait().success()) << host.err_tail();

  // Each fetch sent what one fetch alone sends: a look-up, the download's
  // HEAD and GET, a look-up afterwards; nothing twice, nothing else.
  const auto log = bed_->requests();
  ASSERT_TRUE(log);
  std::map<std::string, std::vector<std::string>> by_key;
  for (const auto& r : *log) by_key[r.key].push_back(r.method);
  // One key for each fetch and no others, so a listing or a request for another object would fail
  // this.
  ASSERT_EQ(by_key.size(), kFetches);
  for (const auto& [key, sent] : by_key) {
    // The log keeps the order of the requests, so this checks their sequence too. A repeated
    // download would appear as an extra GET.
    EXPECT_EQ(sent, (std::vector<std::string>{"HEAD", "HEAD", "GET", "HEAD"})) << key;
  }
}

}  // namespace
}  // namespace tolvo::extension::test
