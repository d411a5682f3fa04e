// The write side through the C interface against the loopback S3 bed (moto
// behind a front that checks every signature with botocore, over TLS):
// uploads in one request and in parts, downloads, the namespace changes, the
// caches each one leaves, and the storage's failures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "bridge/src/cache/hydrated_cache.h"
#include "bridge/src/cache/sqlite_db.h"
#include "bridge/src/config/container_paths.h"
#include "bridge/src/config/s3_config.h"
#include "bridge/src/http/agents.h"
#include "bridge/src/http/signed_request.h"
#include "bridge/src/metadata/upload_headers.h"
#include "bridge/src/storage/object_writes.h"
#include "common/child_process.h"
#include "common/hashing.h"
#include "common/json.h"
#include "tests/bridge/bridge_test_util.h"
#include "tests/support/address_lookups.h"
#include "tests/support/fault_server.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/waiting.h"

namespace tolvo::bridge {
namespace {

namespace fs = std::filesystem;
using common::Json;
using test_support::FaultAction;
using test_support::FaultServer;
using test_support::LoggedRequest;
using test_support::S3TestBed;

// An address from a range reserved for documentation. No real look-up service would answer with
// it, so seeing it proves that the echo server was asked.
constexpr char kPublicIp[] = "203.0.113.7";

// The bed points these settings at loopback under its own names.
static_assert(std::string_view(test_support::kPublicIpJsonUrlVar) == metadata::kPublicIpJsonUrlVar);
static_assert(std::string_view(test_support::kPublicIpTextUrlVar) == metadata::kPublicIpTextUrlVar);
static_assert(std::string_view(test_support::kRouteProbeVar) == metadata::kRouteProbeVar);

// These point into the environment below, which owns both servers. They are set once a server has
// started and cleared before it is stopped; the fixture checks the bed's before each test.
S3TestBed* g_bed = nullptr;
FaultServer* g_echo = nullptr;
fs::path g_ca_bundle;

// Starts one bed and one echo server for the whole program and points the process at them. The
// order in SetUp matters: servers first, then the trust file made from both, then the settings
// that the first request will read.
class BedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto bed = S3TestBed::start({.buckets = {"media"}});
    ASSERT_TRUE(bed) << bed.error().message;
    // The server is moved to its final place before its address is taken; a pointer to the local
    // result would dangle once SetUp returns.
    bed_.emplace(std::move(*bed));
    g_bed = &*bed_;
    auto echo = FaultServer::start({.tls = true});
    ASSERT_TRUE(echo) << echo.error().message;
    echo_.emplace(std::move(*echo));
    g_echo = &*echo_;
    // The rule is persistent because many uploads look up the public address, not just the first.
    ASSERT_TRUE(g_echo->add_rule({.method = "GET", .path = "^/json$", .action = FaultAction::kRespond,
                                  .status = 200, .body = std::string("{\"ip\":\"") + kPublicIp + "\"}",
                                  .content_type = "application/json", .persistent = true}));
    // One file trusted by both agents: the bed's CA and the echo server's.
    g_ca_bundle = dir_.path() / "ca-bundle.pem";
    // Certificates in PEM form can simply be written one after the other into one file.
    test::write_text(g_ca_bundle, common::read_file(g_bed->ca_file()).value() +
                                      common::read_file(g_echo->ca_file()).value());
    // Requests the bed holds wait for the test, never for a time-out: a
    // request left waiting shows as a hang.
    http::set_storage_agent_timeouts(std::chrono::minutes(30));
    // Before the first request builds the agents, as a program would; the
    // machine look-ups stay on this machine.
    ASSERT_TRUE(core::env_write(common::kExtraCaFileEnv, g_ca_bundle.string()));
    // Pointing the probe at loopback also means that no local address is found, which the first
    // upload test relies on.
    ASSERT_TRUE(core::env_write(metadata::kRouteProbeVar, "127.0.0.1"));
    ASSERT_TRUE(core::env_write(metadata::kPublicIpJsonUrlVar, g_echo->url("/json")));
    ASSERT_TRUE(core::env_write(metadata::kPublicIpTextUrlVar, g_echo->url("/text")));
  }
  void TearDown() override {
    // The pointers go first, so nothing can reach a server that is being stopped.
    g_bed = nullptr;
    g_echo = nullptr;
    bed_.reset();
    echo_.reset();
  }

 private:
  test::ScratchDir dir_;
  std::optional<S3TestBed> bed_;
  std::optional<FaultServer> echo_;
};

// Registered while static objects are set up, before main runs the tests. The framework takes
// ownership of the environment and deletes it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BedEnvironment);

// Progress reports per token, from whichever thread reports.
std::mutex g_progress_mu;
// Guarded by g_progress_mu, as is the hook below: reports arrive on transfer threads while tests
// read.
std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> g_progress;

// Runs inside a transfer's progress reports, on the transfer's thread.
std::function<void(const std::string& token, std::uint64_t done)> g_on_progress;

// The callback handed to the bridge. The hook is copied under the lock but called after it is
// released, so a hook may itself use progress_of or on_progress without blocking on the same
// mutex.
void record_progress(const char* token, std::uint64_t done, std::uint64_t total) {
  std::function<void(const std::string&, std::uint64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(g_progress_mu);
    g_progress[token].emplace_back(done, total);
    hook = g_on_progress;
  }
  if (hook) hook(token, done);
}

// Passing null removes the hook. A report that has already copied the old one may still call it
// after this returns.
void on_progress(std::function<void(const std::string& token, std::uint64_t done)> hook) {
  std::lock_guard<std::mutex> lock(g_progress_mu);
  g_on_progress = std::move(hook);
}

// Returns a copy, so the caller can walk it while further reports come in. An unknown token gives
// an empty list.
std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_of(const std::string& token) {
  std::lock_guard<std::mutex> lock(g_progress_mu);
  return g_progress[token];
}

// Checks a complete transfer: the first report is 0, the last is the total, the total stays the
// same and the count does not go back. Equal neighbours are allowed. A file served from the local
// copy reports differently and must not be checked with this.
void expect_progress_sequence(const std::string& token, std::uint64_t total) {
  const auto seen = progress_of(token);
  ASSERT_FALSE(seen.empty()) << token;
  EXPECT_EQ(seen.front().first, 0u) << token;
  EXPECT_EQ(seen.back().first, total) << token;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second, total) << token << " report " << i;
    if (i > 0) {
      EXPECT_GE(seen[i].first, seen[i - 1].first) << token << " report " << i;
    }
  }
}

using test::envelope;

// The whole answer of a call that succeeded, for example {"ok":true,"result":{"uploaded":true}}.
// Tests compare it for equality, so an extra field shows as a failure.
Json ok(const char* key) { return Json{{"ok", true}, {"result", {{key, true}}}}; }
// An upload's answer without the item it wrote (checked elsewhere).
Json without_item(Json answer) {
  // The checks let an answer without a result, such as a failure, pass through unchanged, and the
  // comparison that follows then prints it as it came.
  if (answer.contains("result") && answer["result"].contains("item") && answer["result"]["item"].is_object()) {
    answer["result"].erase("item");
  }
  return answer;
}
// Has no "not_found" field, so comparing with it also proves that the failure was not reported as
// a missing object.
Json failure(const std::string& message) { return Json{{"message", message}, {"ok", false}}; }
// The failure of something the bucket does not have.
Json gone(const std::string& message) { return Json{{"message", message}, {"not_found", true}, {"ok", false}}; }

// Settings for the bed in the form the bridge reads from its environment. The bucket is the one
// the environment created.
std::string config_json() {
  return common::dump_compact(Json{{"domain", g_bed->domain()},
                                   {"region", g_bed->region()},
                                   {"access_key", g_bed->access_key()},
                                   {"secret_key", g_bed->secret_key()},
                                   {"bucket", "media"}});
}

// The entity tag as the bridge keeps it (the bed reports it quoted).
std::string unquoted(std::string tag) {
  while (!tag.empty() && tag.front() == '"') tag.erase(0, 1);
  while (!tag.empty() && tag.back() == '"') tag.pop_back();
  return tag;
}

// Letters only, so that they can stand in a fault rule's body.
std::string letters(std::size_t size, unsigned seed) {
  // The term i / 251 shifts the sequence as it goes on, so it does not just repeat every 26
  // letters. Of the seed only odd or even counts, since seed * 13 modulo 26 is 0 or 13: texts
  // meant to differ need one of each, as 1 ("n...") and 2 ("a...").
  std::string out(size, 'a');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed * 13 + i / 251) % 26);
  return out;
}

// Deterministic bytes that differ per seed, so swapped files show.
std::string pattern(std::size_t size, unsigned seed) {
  // A linear congruential generator, of which the top byte is used because the low bits of such a
  // generator repeat after short periods. Nothing random goes in, so a test can form the same
  // bytes again.
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Each test gets a group container of its own and thus empty caches, while the bed and its bucket
// are shared by the whole program.
class WriteBed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_bed, nullptr);
    env_.set("TOLVO_FILEPROVIDER_GROUP_CONTAINER", (dir_ / "group").string());
    env_.set("TOLVO_FILEPROVIDER_CONFIG_JSON", config_json());
    // A test that failed early may have left rules and logged requests behind; they must not reach
    // this one.
    ASSERT_TRUE(g_bed->clear_faults());
    ASSERT_TRUE(g_bed->clear_requests());
    set_progress_callback(record_progress);
  }
  // Unhooks the progress callbacks, then checks the bed's verdict on the signatures still in the
  // log. Requests that a test took out with take_log are no longer there.
  void TearDown() override {
    set_progress_callback(nullptr);
    on_progress(nullptr);
    auto log = g_bed->requests();
    ASSERT_TRUE(log);
    for (const auto& r : *log) {
      EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path << "?" << r.query << " " << r.reason;
    }
    (void)g_bed->clear_faults();
  }

  // The test's own name serves as key prefix, which keeps tests apart in the shared bucket.
  std::string base() const { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  // Writes a file to upload, in a folder apart from the bridge's own.
  fs::path local(const std::string& name, const std::string& bytes) {
    const fs::path p = dir_ / "local" / name;
    test::write_text(p, bytes);
    return p;
  }
  // Returns the log and empties it, so a call yields the requests since the one before. Tests also
  // call it just to drop the requests of their preparation.
  std::vector<LoggedRequest> take_log() {
    auto log = g_bed->requests();
    EXPECT_TRUE(log);
    EXPECT_TRUE(g_bed->clear_requests());
    return log.value_or(std::vector<LoggedRequest>{});
  }
  // Asks the bed directly, not through the bridge, so that a stale cache cannot hide what the
  // bucket holds.
  std::set<std::string> keys(const std::string& prefix) {
    std::set<std::string> out;
    const auto listed = g_bed->list_objects("media", prefix);
    EXPECT_TRUE(listed);
    if (listed) {
      for (const auto& o : *listed) out.insert(o.key);
    }
    return out;
  }
  // Reads the paths in one of the bridge's cache tables straight from its database file. A
  // database or table that does not exist yet gives an empty set, which is what a check for an
  // absent row expects.
  std::set<std::string> rows(const char* table) {
    std::set<std::string> out;
    auto db = cache::Database::open(dir_ / "group" / "cache" / "metadata.sqlite");
    if (!db) return out;
    auto stmt = db->prepare(std::string("SELECT path FROM ") + table);
    if (!stmt) return out;
    while (stmt->step().value_or(false)) out.insert(stmt->column_text(0));
    return out;
  }
  // Fills the caches of a folder: its listing, and an item row per child.
  void warm(const std::string& folder) {
    // Listing the folder records it as refreshed, and the stat of each child afterwards leaves
    // that child's row in the items table.
    Json listed = envelope(list_items(folder.c_str()));
    ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
    for (const auto& item : listed["result"]) (void)envelope(stat_item(item["path"].get<std::string>().c_str()));
  }

  test::ScratchDir dir_;
  test::ScopedEnv env_;
};

TEST_F(WriteBed, UploadsGoInOnePutUpToTheThresholdAndInPartsAbove) {
  // 64 MiB, which is four parts of 16 MiB. One byte more is the smallest upload in parts and makes
  // five of them, the last a single byte.
  const std::size_t threshold = 67108864;
  for (const std::size_t size : {threshold, threshold + 1}) {
    SCOPED_TRACE(size);
    const std::string bytes = pattern(size, static_cast<unsigned>(size));
    // The local name has a blank and an upper-case extension while the key has neither, so the
    // original name in the metadata can only come from the file.
    const fs::path file = local("clip " + std::to_string(size) + ".MP4", bytes);
    const std::string key = base() + "/clip-" + std::to_string(size) + ".mp4";
    const std::string token = "up-" + std::to_string(size);
    const Json up = envelope(upload_object(file.c_str(), key.c_str(), token.c_str()));
    EXPECT_EQ(without_item(up), ok("uploaded"));

    // The requests are told apart by method and query: the bare PUT is the whole object,
    // "uploads=" opens an upload in parts, "partNumber=" carries a part and "uploadId=" on a POST
    // completes it.
    int single_puts = 0, part_puts = 0, initiations = 0, completions = 0;
    for (const auto& r : take_log()) {
      if (r.method == "PUT" && r.query.empty()) ++single_puts;
      if (r.method == "PUT" && r.query.find("partNumber=") != std::string::npos) {
        ++part_puts;
        // No part may be larger than 16 MiB.
        EXPECT_LE(r.bytes_in, 16u * 1024 * 1024);
      }
      if (r.method == "POST" && r.query == "uploads=") ++initiations;
      if (r.method == "POST" && r.query.find("uploadId=") != std::string::npos) ++completions;
    }
    const bool multipart = size > threshold;
    EXPECT_EQ(single_puts, multipart ? 0 : 1);
    EXPECT_EQ(part_puts, multipart ? 5 : 0);
    // One request to open the upload and one to complete it; below the threshold there must be
    // neither.
    EXPECT_EQ(initiations + completions, multipart ? 2 : 0);

    const auto info = g_bed->head_object("media", key).value();
    EXPECT_EQ(info.size, size);
    EXPECT_EQ(info.content_type, "video/mp4");
    // The tag the write answered (the PUT's header, the completion's document).
    EXPECT_EQ(up["result"]["item"]["etag"], unquoted(info.etag));
    const std::string stored = g_bed->get_object("media", key).value();
    EXPECT_TRUE(stored == bytes) << "stored object differs";
    // The hash is taken of what the bucket returns, which ties the metadata to the stored bytes
    // and not just to the local file.
    EXPECT_EQ(info.metadata.at("x-amz-meta-sha256"), common::sha256_hex(stored));
    EXPECT_EQ(info.metadata.at("x-amz-meta-originalfilename"), file.filename().string());
    // The look-up agent's short time-outs may expire on a loaded machine:
    // then the header is absent, but never anything else.
    if (info.metadata.count("x-amz-meta-publicip")) {
      EXPECT_EQ(info.metadata.at("x-amz-meta-publicip"), kPublicIp);
    }
    EXPECT_EQ(info.metadata.count("x-amz-meta-localip"), 0u);  // the probe pointed at loopback
    expect_progress_sequence(token, size);
  }
  // An upload leaves a local copy, recorded under its key, so that a later download need not fetch
  // it.
  EXPECT_TRUE(rows("hydrated_items").count(base() + "/clip-67108865.mp4"));
}

// The uploads the storage still holds open for a key.
std::vector<std::string> open_uploads(const std::string& key) {
  // Asks the storage for the uploads in progress under the key, with the bridge's own signed
  // request. Parts of an upload that was not aborted would stay in the bucket without showing in a
  // listing of its objects.
  const auto config = config::parse_s3_config(config_json()).value();
  auto answer = http::execute_signed_request(config, "GET", "/", {{"uploads", ""}, {"prefix", key}}, {}, std::nullopt);
  EXPECT_TRUE(answer);
  std::vector<std::string> ids;
  std::string_view body = answer ? std::string_view(answer->body) : std::string_view();
  // Steps through the answer from tag to tag; 10 is the length of "<UploadId>". The loop ends when
  // no further tag is found, at once for an empty body.
  for (std::size_t at; (at = body.find("<UploadId>")) != std::string_view::npos;) {
    body.remove_prefix(at + 10);
    ids.emplace_back(body.substr(0, body.find('<')));
  }
  return ids;
}

// Whether the log holds the abort of a multipart upload.
bool sent_abort(const std::vector<LoggedRequest>& log) {
  // Looks for what was sent, not for its effect; open_uploads covers the effect.
  for (const auto& r : log) {
    if (r.method == "DELETE" && r.query.starts_with("uploadId=")) return true;
  }
  return false;
}

TEST_F(WriteBed, StorageFailuresOfUploadsKeepThePreviousObjectAndLeaveNothingOpen) {
  // One byte above the threshold, so this file goes in five parts, while the other goes in a
  // single PUT.
  const fs::path big = local("big.bin", pattern(67108864 + 1, 9));
  const fs::path small = local("small.txt", "small");
  const std::string error_doc = "<Error><Code>InternalError</Code><Message>not stored</Message></Error>";
  struct Case {
    test_support::FaultRule fault;
    const fs::path* file;
    std::string message;
  };
  // The faults strike each stage: a part, the completion, the opening and the single PUT. The "&"
  // after a part number marks its end. Expected texts are beginnings, because what follows a
  // broken connection or an "<?xml" varies. An error document under status 200 has to count as a
  // failure.
  const Case cases[] = {
      {{.method = "PUT",
        .query = "partNumber=2&",
        .action = FaultAction::kRespond,
        .status = 500,
        .body = "<Error><Code>InternalError</Code></Error>"},
       &big,
       "multipart part upload failed (500): <Error><Code>InternalError</Code></Error>"},
      {{.method = "PUT", .query = "partNumber=3&", .action = FaultAction::kReset},
       &big,
       "multipart part upload failed: "},
      {{.method = "PUT",
        .query = "partNumber=1&",
        .action = FaultAction::kRespond,
        .status = 200,
        .headers = {{"ETag", "\"\""}}},
       &big,
       "multipart upload response missing ETag"},
      // A part refused after its status, with an entity tag all the same.
      {{.method = "PUT",
        .query = "partNumber=2&",
        .action = FaultAction::kRespond,
        .status = 200,
        .body = error_doc,
        .headers = {{"ETag", "\"0123456789abcdef0123456789abcdef\""}}},
       &big,
       "multipart part upload failed (200): " + error_doc},
      {{.method = "POST",
        .query = "uploadId=",
        .action = FaultAction::kError200,
        .code = "InternalError",
        .message = "completion failed"},
       &big,
       "complete multipart upload failed (200): <?xml"},
      {{.method = "POST", .query = "uploadId=", .action = FaultAction::kRespond, .status = 500, .body = error_doc},
       &big,
       "complete multipart upload failed (500): " + error_doc},
      {{.method = "POST", .query = "uploadId=", .action = FaultAction::kReset},
       &big,
       "complete multipart upload failed: "},
      {{.method = "POST",
        .query = "^uploads=$",
        .action = FaultAction::kRespond,
        .status = 403,
        .body = "<Error><Code>AccessDenied</Code></Error>"},
       &big,
       "initiate multipart upload failed (403): <Error><Code>AccessDenied</Code></Error>"},
      {{.method = "PUT", .action = FaultAction::kRespond, .status = 503, .body = " slow down \n"},
       &small,
       "PUT object failed (503): slow down"},
      // A save over an existing file that the storage refused after its status.
      {{.method = "PUT", .action = FaultAction::kError200, .code = "InternalError", .message = "not stored"},
       &small,
       "PUT object failed (200): <?xml"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(g_bed->clear_faults());
    // A key per case, so the object kept by one case cannot stand in for another's.
    const std::string key = base() + "/case" + std::to_string(n++);
    // What was stored before must survive a failed save, so there has to be something to lose.
    ASSERT_TRUE(g_bed->put_object("media", key, "previous version"));
    ASSERT_TRUE(g_bed->add_fault(c.fault));
    Json got = envelope(upload_object(c.file->c_str(), key.c_str(), nullptr));
    ASSERT_FALSE(got["ok"].get<bool>()) << got.dump();
    const std::string message = got["message"];
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    EXPECT_EQ(g_bed->get_object("media", key).value_or("(gone)"), "previous version");
    // Once an upload is open, every failure after it aborts it.
    const auto log = take_log();
    // Nothing has been opened when the small file is sent or when the opening itself is refused,
    // and then no abort may be sent either. The comparison below checks both directions.
    const bool opened = c.file == &big && c.fault.query != "^uploads=$";
    EXPECT_EQ(sent_abort(log), opened);
    EXPECT_TRUE(open_uploads(key).empty());
  }
  take_log();
}

// Two downloads into one folder whose names differ only in the extension. Temporary files named
// without it would collide, and the differing contents would show the mix-up.
TEST_F(WriteBed, DownloadsSideBySideStayIntact) {
  const std::string pdf = pattern(3 * 1024 * 1024 + 11, 1), txt = pattern(3 * 1024 * 1024 + 5, 2);
  ASSERT_TRUE(g_bed->put_object("media", base() + "/report.pdf", pdf));
  ASSERT_TRUE(g_bed->put_object("media", base() + "/report.txt", txt));
  const fs::path out = dir_ / "outside";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> threads;
    // The threads count their failures instead of asserting, and the test's own thread judges the
    // number once they have been joined.
    std::atomic<int> failures{0};
    for (const char* name : {"report.pdf", "report.txt"}) {
      // The name is captured by value because the loop moves on while the thread runs. The rest
      // may be captured by reference, since the threads are joined before the round ends.
      threads.emplace_back([&, name] {
        const std::string key = base() + "/" + name;
        const std::string dest = (out / name).string();
        const std::string token = std::string("dl-") + name + std::to_string(round);
        if (envelope(download_object(key.c_str(), dest.c_str(), token.c_str())) != ok("downloaded")) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(common::read_file(out / "report.pdf").value() == pdf);
    EXPECT_TRUE(common::read_file(out / "report.txt").value() == txt);
    // Round 0 came from the bucket; later rounds may come from the copies.
    if (round == 0) {
      expect_progress_sequence("dl-report.pdf0", pdf.size());
      const auto steps = progress_of("dl-report.pdf0");
      // Progress has to move in steps of at most 256 KiB, or a display fed by it would jump.
      for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_LE(steps[i].first - steps[i - 1].first, 262144u);
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Nothing but the two files may be left: a temporary file forgotten in any of the rounds would
  // appear here.
  EXPECT_EQ(left, (std::vector<std::string>{"report.pdf", "report.txt"}));
  take_log();
}

TEST_F(WriteBed, FailedDownloadsLeaveTheDestinationAndNoTemporaryFile) {
  const std::string key = base() + "/doc.txt";
  // Large enough that both faults below, after 1000 and after 300000 bytes, break off in the
  // middle of the body.
  ASSERT_TRUE(g_bed->put_object("media", key, pattern(600 * 1024, 3)));
  // Inside the storage folder the bucket is always asked.
  const fs::path storage = config::file_provider_storage_root().value();
  const fs::path dest = storage / "doc.txt";
  // The file already at the destination must survive each failure, so a download may not write
  // into it directly.
  test::write_text(dest, "previous contents");
  struct Case {
    test_support::FaultRule fault;
    std::string message;
    bool not_found = false;  // told apart from failures of the network or the server
  };
  // A 404 reads the same whether the HEAD or the GET gets it: an object may vanish between the
  // two. The other failures must not claim that the object is missing.
  const Case cases[] = {
      {{.method = "GET", .action = FaultAction::kTruncate, .after_bytes = 300000}, "read S3 body failed: "},
      {{.method = "GET", .action = FaultAction::kReset, .after_bytes = 1000}, "read S3 body failed: "},
      {{.method = "GET", .action = FaultAction::kRespond, .status = 404}, "object not found: " + key, true},
      {{.method = "HEAD", .action = FaultAction::kRespond, .status = 404}, "object not found: " + key, true},
      {{.method = "GET", .action = FaultAction::kRespond, .status = 500, .body = "<Error>x</Error>"},
       "download object failed (500): <Error>x</Error>"},
      {{.method = "HEAD", .action = FaultAction::kRespond, .status = 500}, "HEAD object failed (500): "},
      {{.method = "HEAD", .action = FaultAction::kReset}, "HEAD object failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_TRUE(g_bed->clear_faults());
    ASSERT_TRUE(g_bed->add_fault(c.fault));
    Json got = envelope(download_object(key.c_str(), dest.c_str(), "dl"));
    ASSERT_FALSE(got["ok"].get<bool>()) << got.dump();
    EXPECT_EQ(got["message"].get<std::string>().rfind(c.message, 0), 0u) << got.dump();
    // The field is absent from ordinary failures, which counts as false here.
    EXPECT_EQ(got.value("not_found", false), c.not_found) << got.dump();
    EXPECT_EQ(common::read_file(dest).value(), "previous contents");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(storage)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc.txt"});
  }
  take_log();
}

// Only the whole object the HEAD described is placed and cached; an answer
// of another status, length, version or content fails and leaves the
// destination and the cache as they were.
TEST_F(WriteBed, ADownloadPlacesAndCachesOnlyTheWholeObjectItsHeadDescribed) {
  const std::string key = base() + "/clip.bin";
  // Letters, because a fault rule's body has to carry these bytes as text. The other version has
  // the same length, so only its tag or its hash can give it away.
  const std::string bytes = letters(300 * 1024, 1);
  const std::string other = letters(bytes.size(), 2);
  // The hash is stored with the object, as the bridge's own uploads do; the last case needs it to
  // notice changed bytes.
  ASSERT_TRUE(g_bed->put_object("media", key, bytes, {{"x-amz-meta-sha256", common::sha256_hex(bytes)}}));
  const std::string tag = unquoted(g_bed->head_object("media", key).value().etag);
  const std::map<std::string, std::string> its_tag = {{"ETag", "\"" + tag + "\""}};
  const fs::path storage = config::file_provider_storage_root().value();
  const fs::path dest = storage / "clip.bin";
  test::write_text(dest, "previous contents");
  const std::string size = std::to_string(bytes.size());
  struct Case {
    const char* what;
    test_support::FaultRule fault;
    std::string message;
  };
  // Each answer passes the checks before the one it is meant for. The changed version is served
  // twice because a download starts over once when the tag differs: after a single wrong answer
  // the second try would succeed.
  const Case cases[] = {
      {"a range of it",
       {.method = "GET", .status = 206, .body = bytes.substr(0, 1000), .headers = its_tag},
       "download object failed: answered 206, not 200 with the whole object"},
      {"fewer bytes",
       {.method = "GET", .status = 200, .body = bytes.substr(1), .headers = its_tag},
       "download object failed: the answer declares " + std::to_string(bytes.size() - 1) + " bytes, the object has " +
           size},
      {"more bytes",
       {.method = "GET", .status = 200, .body = bytes + "z", .headers = its_tag},
       "download object failed: the answer declares " + std::to_string(bytes.size() + 1) + " bytes, the object has " +
           size},
      {"another version, twice",
       {.method = "GET", .status = 200, .body = other, .headers = {{"ETag", "\"0123\""}}, .times = 2},
       "download object failed: the object changed while it was downloaded (ETag \"" + tag + "\", then \"0123\")"},
      {"other bytes under its tag",
       {.method = "GET", .status = 200, .body = other, .headers = its_tag},
       "download object failed: the bytes received do not match the object's SHA-256 (x-amz-meta-sha256)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(g_bed->clear_faults());
    ASSERT_TRUE(g_bed->add_fault(c.fault));
    EXPECT_EQ(envelope(download_object(key.c_str(), dest.c_str(), "checked")), failure(c.message));
    EXPECT_EQ(common::read_file(dest).value(), "previous contents");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(storage)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"clip.bin"});
    // Neither the record nor the file of a copy may exist, as either could be served later.
    EXPECT_FALSE(rows("hydrated_items").count(key));
    EXPECT_FALSE(fs::exists(cache::hydrated_path_for_key(key).value()));
  }
  // Nothing was kept to be served: outside the storage folder the object is
  // fetched, and then it is the one the bucket holds.
  ASSERT_TRUE(g_bed->clear_faults());
  take_log();
  const fs::path outside = dir_ / "elsewhere" / "clip.bin";
  EXPECT_EQ(envelope(download_object(key.c_str(), outside.c_str(), nullptr)), ok("downloaded"));
  EXPECT_TRUE(common::read_file(outside).value() == bytes);
  // Had one of the rejected answers been kept as a copy, no GET would have been needed here.
  int gets = 0;
  for (const auto& r : take_log()) gets += r.method == "GET" ? 1 : 0;
  EXPECT_EQ(gets, 1);
}

TEST_F(WriteBed, TheCopyServesDestinationsOutsideTheStorageFolder) {
  const std::string key = base() + "/photo.jpg";
  const std::string bytes = pattern(70000, 4);
  const fs::path file = local("photo.jpg", bytes);
  // The upload itself leaves the copy that the rest of the test is served from.
  ASSERT_EQ(without_item(envelope(upload_object(file.c_str(), key.c_str(), nullptr))), ok("uploaded"));
  take_log();

  const fs::path outside = dir_ / "elsewhere" / "photo.jpg";
  EXPECT_EQ(envelope(download_object(key.c_str(), outside.c_str(), "copy")), ok("downloaded"));
  EXPECT_TRUE(common::read_file(outside).value() == bytes);
  // A copy is placed in one step and reported once, as complete, without the opening report of
  // zero.
  EXPECT_EQ(progress_of("copy"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{70000, 70000}}));
  // A HEAD is allowed, to see whether the copy is still current; fetching the body is not.
  for (const auto& r : take_log()) EXPECT_NE(r.method, "GET");

  // The same key into the storage folder is fetched from the bucket even though a current copy
  // exists.
  const fs::path inside = config::file_provider_storage_root().value() / "photo.jpg";
  EXPECT_EQ(envelope(download_object(key.c_str(), inside.c_str(), nullptr)), ok("downloaded"));
  int gets = 0;
  for (const auto& r : take_log()) gets += r.method == "GET" ? 1 : 0;
  EXPECT_EQ(gets, 1);

  // The storage unreachable: the copy still serves outside, nothing inside.
  ASSERT_TRUE(g_bed->add_fault({.method = "HEAD", .action = FaultAction::kRespond, .status = 503,
                                .persistent = true}));
  EXPECT_EQ(envelope(download_object(key.c_str(), (dir_ / "again.jpg").c_str(), "offline")), ok("downloaded"));
  // Here the report is 1 of 1, not the 70000 of the object: the HEAD that would have told its size
  // has failed.
  EXPECT_EQ(progress_of("offline"), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));
  EXPECT_EQ(envelope(download_object(key.c_str(), inside.c_str(), nullptr)), failure("HEAD object failed (503): "));

  // Evicted, the copy serves nobody.
  EXPECT_EQ(envelope(evict_object(key.c_str())), ok("evicted"));
  EXPECT_FALSE(rows("hydrated_items").count(key));
  EXPECT_EQ(envelope(download_object(key.c_str(), (dir_ / "third.jpg").c_str(), nullptr)),
            failure("HEAD object failed (503): "));
  // The argument is trimmed to the empty path first, and that path means the root.
  EXPECT_EQ(envelope(evict_object(" / ")), failure("cannot evict the root container"));
  take_log();
}

TEST_F(WriteBed, NamespaceChangesAndTheCacheRowsTheyLeave) {
  const std::string b = base();
  EXPECT_EQ(envelope(create_directory((b + "/photos/2024").c_str())), ok("created"));
  // An empty folder exists in the bucket as an object without content whose key ends in a slash.
  const auto marker = g_bed->head_object("media", b + "/photos/2024/").value();
  EXPECT_EQ(marker.content_type, "application/x-directory");
  EXPECT_EQ(marker.size, 0u);
  EXPECT_EQ(envelope(create_directory("  ")), failure("directory path cannot be empty"));

  ASSERT_EQ(without_item(envelope(upload_object(local("a.txt", "aaa").c_str(), (b + "/a.txt").c_str(), nullptr))),
            ok("uploaded"));
  // The caches must be filled first, or the checks that rows are gone would prove nothing.
  warm(b);
  EXPECT_TRUE(rows("items").count(b + "/a.txt"));
  EXPECT_TRUE(rows("dir_refresh").count(b));

  // An object renamed: rows of both names gone, the listing forgotten, the copy follows.
  EXPECT_EQ(envelope(move_object((b + "/a.txt").c_str(), (b + "/b.txt").c_str())), ok("moved"));
  // The folder marker created earlier has to be there still: renaming a file must not touch its
  // neighbours.
  EXPECT_EQ(keys(b + "/"), (std::set<std::string>{b + "/b.txt", b + "/photos/2024/"}));
  EXPECT_FALSE(rows("items").count(b + "/a.txt"));
  EXPECT_FALSE(rows("dir_refresh").count(b));
  EXPECT_EQ(rows("hydrated_items").count(b + "/a.txt"), 0u);
  EXPECT_EQ(rows("hydrated_items").count(b + "/b.txt"), 1u);
  // Confirms through the interface what the table says: the moved object counts as downloaded
  // under its new name.
  Json moved = envelope(stat_item((b + "/b.txt").c_str()));
  EXPECT_EQ(moved["result"]["is_cached_locally"], true) << moved.dump();

  // A folder moved: every key copied before the first delete.
  ASSERT_TRUE(g_bed->put_object("media", b + "/photos/2024/x.jpg", "x"));
  // This subfolder has no marker and exists only through the key below it. A move that went by
  // markers would miss it.
  ASSERT_TRUE(g_bed->put_object("media", b + "/photos/y/z.jpg", "z"));
  warm(b + "/photos");
  take_log();
  EXPECT_EQ(envelope(move_directory((b + "/photos").c_str(), (b + "/archive/old").c_str())), ok("moved"));
  EXPECT_EQ(keys(b + "/"), (std::set<std::string>{b + "/b.txt", b + "/archive/old/2024/", b + "/archive/old/2024/x.jpg",
                                                  b + "/archive/old/y/z.jpg"}));
  const auto log = take_log();
  // Starts at the end of the log, meaning "no delete seen". The loop then keeps the position of
  // the last copy and of the first delete. Were a source deleted before the last copy, a failure
  // in between would leave the folder split in two.
  std::size_t last_copy = 0, first_delete = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].method == "PUT") last_copy = i;
    if (log[i].method == "DELETE" && first_delete == log.size()) first_delete = i;
  }
  EXPECT_LT(last_copy, first_delete);
  EXPECT_FALSE(rows("dir_refresh").count(b + "/photos"));
  // The listing of the parent is forgotten as well, since it still names the folder that moved
  // away.
  EXPECT_FALSE(rows("dir_refresh").count(b));
  // The rows of the folder and of every moved key are gone.
  for (const std::string& p : {b + "/photos", b + "/photos/2024", b + "/photos/2024/x.jpg", b + "/photos/y/z.jpg"}) {
    EXPECT_FALSE(rows("items").count(p)) << p;
  }

  // Deleting a folder removes every key and the copies under it.
  EXPECT_EQ(envelope(move_object((b + "/b.txt").c_str(), (b + "/archive/b.txt").c_str())), ok("moved"));
  warm(b + "/archive");
  EXPECT_EQ(envelope(delete_directory((b + "/archive").c_str())), ok("deleted"));
  EXPECT_TRUE(keys(b + "/").empty());
  EXPECT_FALSE(rows("hydrated_items").count(b + "/archive/b.txt"));
  EXPECT_FALSE(rows("dir_refresh").count(b + "/archive"));
  // With the last key gone the folder no longer exists, and that is reported as something missing,
  // not as a success.
  EXPECT_EQ(envelope(delete_directory((b + "/archive").c_str())), gone("directory not found: " + b + "/archive"));

  ASSERT_TRUE(g_bed->put_object("media", b + "/one.txt", "1"));
  EXPECT_EQ(envelope(delete_object((b + "/one.txt").c_str())), ok("deleted"));
  // Refused, because the root normalizes to an empty key.
  EXPECT_EQ(envelope(delete_object("/")), failure("delete key cannot be empty"));
  take_log();
}

TEST_F(WriteBed, MovesOntoThemselvesOrIntoThemselves) {
  const std::string b = base();
  ASSERT_TRUE(g_bed->put_object("media", b + "/dir/f.txt", "f"));
  ASSERT_TRUE(g_bed->put_object("media", b + "/file.txt", "g"));
  take_log();
  // Blanks, the leading and the doubled slash and the trailing one all disappear in normalization,
  // so both names are the same and there is nothing to do.
  EXPECT_EQ(envelope(move_object((b + "/file.txt").c_str(), (" /" + b + "//file.txt/ ").c_str())), ok("moved"));
  EXPECT_EQ(envelope(move_directory((b + "/dir").c_str(), (b + "/dir/").c_str())), ok("moved"));
  // This must not reach the storage: a copy onto itself followed by the delete of the source would
  // destroy the object.
  EXPECT_TRUE(take_log().empty());

  // Moving into a direct child and into a deeper descendant are both refused; copies made there
  // would themselves lie inside the folder being moved.
  for (const std::string& into : {b + "/dir/sub", b + "/dir/a/b"}) {
    EXPECT_EQ(envelope(move_directory((b + "/dir").c_str(), into.c_str())),
              failure("cannot move a folder into itself: " + b + "/dir -> " + into));
  }
  // Onto a folder that holds it: the copies would overwrite what is still to
  // be copied, and the deletes would remove them.
  ASSERT_TRUE(g_bed->put_object("media", b + "/dir/sub/g.txt", "g"));
  ASSERT_TRUE(g_bed->put_object("media", b + "/dir/sub/sub/h.txt", "h"));
  // The folder directly above, one two levels up and the test's top folder: how far up the target
  // lies makes no difference.
  for (const auto& [from, onto] : {std::pair{b + "/dir/sub", b + "/dir"}, std::pair{b + "/dir/sub/sub", b + "/dir"},
                                   std::pair{b + "/dir/sub/sub", b}}) {
    EXPECT_EQ(envelope(move_directory(from.c_str(), onto.c_str())),
              failure("cannot move a folder onto a folder that holds it: " + from + " -> " + onto));
  }
  // The refusal comes from comparing the paths, before any request is sent.
  EXPECT_TRUE(take_log().empty());
  EXPECT_EQ(keys(b + "/"),
            (std::set<std::string>{b + "/dir/f.txt", b + "/dir/sub/g.txt", b + "/dir/sub/sub/h.txt", b + "/file.txt"}));
  EXPECT_EQ(g_bed->get_object("media", b + "/dir/sub/g.txt").value_or(""), "g");
  ASSERT_TRUE(g_bed->delete_object("media", b + "/dir/sub/g.txt"));
  ASSERT_TRUE(g_bed->delete_object("media", b + "/dir/sub/sub/h.txt"));
  // A sibling whose name only starts the same is no descendant.
  EXPECT_EQ(envelope(move_directory((b + "/dir").c_str(), (b + "/dir2").c_str())), ok("moved"));
  // "dir2" begins with "dir" but not with "dir/", so the check has to compare whole segments. The
  // plain file next to it stays where it was.
  EXPECT_EQ(keys(b + "/"), (std::set<std::string>{b + "/dir2/f.txt", b + "/file.txt"}));
  take_log();
}

TEST_F(WriteBed, ACopyCountsOnlyWhenItsAnswerConfirmsItAndNeverLosesItsSource) {
  const std::string b = base();
  struct Case {
    std::string name;
    test_support::FaultRule answer;  // method and path are set per move
    std::string message;
  };
  // None of these answers contains the result document of a copy. Status alone proves nothing: an
  // error that occurs late arrives under 200, and so does a page from something in between.
  const Case cases[] = {
      {"error document",
       {.action = FaultAction::kError200, .code = "InternalError", .message = "copy failed late"},
       "copy object failed (200): <?xml"},
      {"empty 200", {.action = FaultAction::kRespond, .status = 200, .body = ""}, "copy object failed (200): "},
      {"html page",
       {.action = FaultAction::kRespond,
        .status = 200,
        .body = "<html><body>Welcome</body></html>",
        .content_type = "text/html"},
       "copy object failed (200): <html><body>Welcome</body></html>"},
      {"no content", {.action = FaultAction::kRespond, .status = 204}, "copy object failed (204): "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = b + "/" + std::to_string(n++);
    ASSERT_TRUE(g_bed->put_object("media", at + "/one.txt", "v"));
    // The source keys as they should still be afterwards; eight of them, so that one copy can fail
    // in the middle.
    std::set<std::string> folder;
    for (int i = 1; i <= 8; ++i) {
      folder.insert(at + "/d/f" + std::to_string(i));
      ASSERT_TRUE(g_bed->put_object("media", at + "/d/f" + std::to_string(i), "file " + std::to_string(i)));
    }
    take_log();

    // One answer used for two moves: first for the single object, then, with another path, for one
    // object of the folder.
    test_support::FaultRule rule = c.answer;
    rule.method = "PUT";
    rule.path = "/two\\.txt$";
    ASSERT_TRUE(g_bed->add_fault(rule));
    Json single = envelope(move_object((at + "/one.txt").c_str(), (at + "/two.txt").c_str()));
    ASSERT_FALSE(single["ok"].get<bool>());
    EXPECT_EQ(single["message"].get<std::string>().rfind(c.message, 0), 0u) << single.dump();

    // The fifth of eight copies unconfirmed: no source is deleted.
    rule.path = "/d2/f5$";
    ASSERT_TRUE(g_bed->add_fault(rule));
    Json moved = envelope(move_directory((at + "/d").c_str(), (at + "/d2").c_str()));
    ASSERT_FALSE(moved["ok"].get<bool>());
    EXPECT_EQ(moved["message"].get<std::string>().rfind(c.message, 0), 0u) << moved.dump();

    // Deletes are forbidden altogether, including for the sources whose own copies succeeded.
    for (const auto& r : take_log()) EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_TRUE(keys(at + "/").count(at + "/one.txt"));
    std::set<std::string> left;
    // The slash after "d" in the prefix keeps out the copies already made under "d2", which may
    // remain.
    for (const auto& k : keys(at + "/d/")) left.insert(k);
    EXPECT_EQ(left, folder);
    for (int i = 1; i <= 8; ++i) {
      // The contents are compared too: the keys alone would not show a source that was
      // overwritten.
      EXPECT_EQ(g_bed->get_object("media", at + "/d/f" + std::to_string(i)).value_or(""), "file " + std::to_string(i));
    }
  }

  // A delete that fails after a good copy leaves both.
  ASSERT_TRUE(g_bed->add_fault({.method = "DELETE", .action = FaultAction::kRespond, .status = 500}));
  // Uses the first case's object, which is still in place because its move failed.
  Json del = envelope(move_object((b + "/0/one.txt").c_str(), (b + "/0/three.txt").c_str()));
  EXPECT_EQ(del, failure("delete object failed (500): "));
  EXPECT_TRUE(keys(b + "/0/").count(b + "/0/one.txt"));
  EXPECT_TRUE(keys(b + "/0/").count(b + "/0/three.txt"));
  take_log();
}

TEST_F(WriteBed, DeletesAndFolderMarkersAnsweredWithAnErrorDocumentFail) {
  const std::string b = base();
  for (const char* k : {"/one.txt", "/d/a", "/d/b", "/d/c"}) ASSERT_TRUE(g_bed->put_object("media", b + k, "v"));
  // Persistent, because both the single delete and those of the folder have to meet it.
  ASSERT_TRUE(g_bed->add_fault({.method = "DELETE",
                                .action = FaultAction::kError200,
                                .code = "AccessDenied",
                                .message = "not deleted",
                                .persistent = true}));
  Json one = envelope(delete_object((b + "/one.txt").c_str()));
  ASSERT_FALSE(one["ok"].get<bool>());
  EXPECT_EQ(one["message"].get<std::string>().rfind("delete object failed (200): <?xml", 0), 0u) << one.dump();
  // The storage's own explanation has to reach the caller, not only the status, which looks like a
  // success here.
  EXPECT_NE(one["message"].get<std::string>().find("not deleted"), std::string::npos) << one.dump();
  Json folder = envelope(delete_directory((b + "/d").c_str()));
  ASSERT_FALSE(folder["ok"].get<bool>());
  EXPECT_EQ(folder["message"].get<std::string>().rfind("delete object failed (200): <?xml", 0), 0u) << folder.dump();
  // The failed deletes really left everything in place, so reporting success would have been
  // wrong.
  EXPECT_EQ(keys(b + "/"), (std::set<std::string>{b + "/d/a", b + "/d/b", b + "/d/c", b + "/one.txt"}));
  ASSERT_TRUE(g_bed->clear_faults());

  // A 204 without a body is the usual answer of a delete.
  ASSERT_TRUE(
      g_bed->add_fault({.method = "DELETE", .path = "/one\\.txt$", .action = FaultAction::kRespond, .status = 204}));
  EXPECT_EQ(envelope(delete_object((b + "/one.txt").c_str())), ok("deleted"));

  // A folder marker is written by the same kind of PUT as an object, so an error document under
  // 200 fails it as well.
  ASSERT_TRUE(g_bed->add_fault({.method = "PUT", .action = FaultAction::kError200}));
  Json marker = envelope(create_directory((b + "/new").c_str()));
  ASSERT_FALSE(marker["ok"].get<bool>());
  EXPECT_EQ(marker["message"].get<std::string>().rfind("PUT object failed (200): <?xml", 0), 0u) << marker.dump();
  take_log();
}

// Runs `action` once the bed's log satisfies `seen`, on a thread of its own
// that is stopped and joined when this goes away, whatever the test did.
class WhenLogged {
 public:
  // Looks at the log about every 20 ms and runs the action at most once. The callables are kept in
  // the thread, but what they capture by reference must outlive this object.
  WhenLogged(std::function<bool(const std::vector<LoggedRequest>&)> seen, std::function<void()> action)
      : thread_([seen = std::move(seen), action = std::move(action)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto log = g_bed->requests();
            if (log && seen(*log)) {
              action();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}

 private:
  // Destroying it requests the stop and joins. After the enclosing scope a test may therefore read
  // plain variables that the action set. An action that has begun is completed, while one whose
  // moment did not come is skipped, which is why tests check that it ran.
  std::jthread thread_;
};

// Queries are sent sorted, so "partNumber" comes before "uploadId" and a part can be recognised by
// how its query begins.
bool is_part(const LoggedRequest& r) { return r.method == "PUT" && r.query.starts_with("partNumber="); }
bool is_initiation(const LoggedRequest& r) { return r.method == "POST" && r.query == "uploads="; }
// "uploadId=" also begins the query of an abort; the method tells the two apart.
bool is_completion(const LoggedRequest& r) { return r.method == "POST" && r.query.starts_with("uploadId="); }

// Counts parts that have reached the bed, whether answered or still held.
std::size_t parts_seen(const std::vector<LoggedRequest>& log) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), is_part));
}

// Held requests wait for the test, or at most this long when a test fails
// before it lets them go.
constexpr double kHoldBound = 300;

// Another client replaces the object while its GET waits at the bed: the
// download starts over once from a new HEAD and brings the new version.
TEST_F(WriteBed, AnObjectReplacedDuringItsDownloadIsFetchedOnceMore) {
  const std::string key = base() + "/doc.txt";
  // The versions differ in length and content, so that neither a mix of them nor the old one could
  // pass for the new.
  const std::string first = letters(200000, 3), second = letters(150000, 4);
  ASSERT_TRUE(g_bed->put_object("media", key, first));
  const fs::path dest = config::file_provider_storage_root().value() / "doc.txt";
  // Not persistent: the rule is for the first GET, and the second has to go through.
  ASSERT_TRUE(g_bed->add_fault({.method = "GET",
                                .path = test_support::exact_path("/media/" + S3TestBed::encode_key(key)),
                                .action = FaultAction::kHold,
                                .seconds = kHoldBound}));
  take_log();
  Json got;
  {
    WhenLogged replace(
        [](const auto& log) {
          // The GET being held means that the HEAD before it has been answered with the first
          // version, which is the moment the test needs.
          return std::any_of(log.begin(), log.end(), [](const LoggedRequest& r) { return r.fault == "hold"; });
        },
        [&] {
          // The object is replaced before the fault is cleared. The other way round, the GET could
          // be answered with the first version and nothing would have changed.
          EXPECT_TRUE(g_bed->put_object("media", key, second));
          (void)g_bed->clear_faults();
        });
    got = envelope(download_object(key.c_str(), dest.c_str(), nullptr));
  }
  EXPECT_EQ(got, ok("downloaded"));
  EXPECT_TRUE(common::read_file(dest).value_or("") == second);
  std::vector<std::string> sent;
  for (const auto& r : take_log()) sent.push_back(r.method);
  // Exactly one fresh start, with a new HEAD. Repeating the GET alone would compare the new object
  // with the old description.
  EXPECT_EQ(sent, (std::vector<std::string>{"HEAD", "GET", "HEAD", "GET"}));
  // Its copy is recorded under the version it holds.
  const fs::path outside = dir_ / "elsewhere" / "doc.txt";
  EXPECT_EQ(envelope(download_object(key.c_str(), outside.c_str(), nullptr)), ok("downloaded"));
  EXPECT_TRUE(common::read_file(outside).value_or("") == second);
  // If the copy had been filed under the first version's tag, it would look outdated here and be
  // fetched again.
  for (const auto& r : take_log()) EXPECT_NE(r.method, "GET");
}

TEST_F(WriteBed, PartsGoFourAtATimeAndCompleteInPartOrder) {
  // Six full parts and a short one, so there is a second group to send after the four that are
  // held.
  const std::size_t size = 6 * 16777216 + 12345;  // seven parts
  const std::string bytes = pattern(size, 31);
  const fs::path file = local("seven parts.mov", bytes);
  const std::string key = base() + "/clip.mov";
  const std::string token = "seven";
  // Parts 1 to 4 wait at the bed: a fifth starts only when one of them ends,
  // so the bed sees exactly four, all at once, before any is answered.
  ASSERT_TRUE(g_bed->add_fault({.method = "PUT",
                                .query = "^partNumber=[1-4]&",
                                .action = FaultAction::kHold,
                                .seconds = kHoldBound,
                                .persistent = true}));
  std::atomic<std::size_t> at_once{0};
  {
    WhenLogged release([](const auto& log) { return parts_seen(log) >= 4; },
                       [&] {
                         // Counts again just before letting the parts go, so a fifth that had
                         // started in the meantime would be seen.
                         at_once = parts_seen(g_bed->requests().value_or(std::vector<LoggedRequest>{}));
                         (void)g_bed->clear_faults();
                       });
    EXPECT_EQ(without_item(envelope(upload_object(file.c_str(), key.c_str(), token.c_str()))), ok("uploaded"));
  }
  EXPECT_EQ(at_once.load(), 4u);
  const auto log = take_log();
  // Seven requests for seven parts: none was left out and none sent twice.
  EXPECT_EQ(parts_seen(log), 7u);
  for (const auto& r : log) {
    if (is_part(r)) {
      EXPECT_EQ(r.status, 200) << r.query;
    }
  }
  // The parts were answered in any order; the object is the file.
  EXPECT_TRUE(g_bed->get_object("media", key).value_or("") == bytes) << "stored object differs";
  // S3 ends the tag of an object made from parts with a dash and the number of parts, here 7,
  // which confirms that all of them were joined.
  const std::string etag = g_bed->head_object("media", key).value().etag;
  EXPECT_TRUE(etag.ends_with("-7\"") || etag.ends_with("-7")) << etag;
  expect_progress_sequence(token, size);
}

// A part that the storage refuses ends the upload at once: a part still on
// the wire (here held by the bed before its body is read, so its sender is
// stuck writing) is abandoned, not waited for until its time-out.
TEST_F(WriteBed, APartRefusedEndsTheUploadWithoutWaitingForThePartsOnTheWire) {
  // Five parts: the held one, the refused one and others that may be on their way.
  const fs::path file = local("held and refused.mov", pattern(4 * 16777216 + 1, 41));
  const std::string key = base() + "/refused.mov";
  // Something to lose: the refused upload must not replace it.
  ASSERT_TRUE(g_bed->put_object("media", key, "previous version"));
  ASSERT_TRUE(
      g_bed->add_fault({.method = "PUT", .query = "^partNumber=1&", .action = FaultAction::kHold, .persistent = true}));
  // Persistent, so that sending the part once more would be refused in the same way.
  ASSERT_TRUE(g_bed->add_fault({.method = "PUT",
                                .query = "^partNumber=2&",
                                .action = FaultAction::kRespond,
                                .status = 500,
                                .body = "<Error><Code>InternalError</Code></Error>",
                                .persistent = true}));
  // The upload runs on another thread because this one has to watch whether it ends while part 1
  // is still held.
  auto upload =
      std::async(std::launch::async, [&] { return envelope(upload_object(file.c_str(), key.c_str(), nullptr)); });
  // Part 1 stays held until the upload has ended (its time-out lengthened
  // far beyond the guard, which only keeps a hang from stalling the suite):
  // an upload that waited for it would never end while it is held.
  const bool ended_while_held =
      test_support::wait_until([&] { return upload.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // A status of 0 in the log means that no answer was given. It is counted before the faults are
  // cleared, as proof that part 1 really was held all along.
  std::size_t part_one_answered = 0;
  for (const auto& r : g_bed->requests().value_or(std::vector<LoggedRequest>{})) {
    part_one_answered += r.method == "PUT" && r.query.starts_with("partNumber=1&") && r.status != 0 ? 1 : 0;
  }
  // Must come before get(): an upload that does wait for part 1 can then finish, and the test
  // fails instead of hanging.
  ASSERT_TRUE(g_bed->clear_faults());
  Json got = upload.get();
  EXPECT_TRUE(ended_while_held);
  EXPECT_EQ(part_one_answered, 0u);
  ASSERT_FALSE(got["ok"].get<bool>()) << got.dump();
  EXPECT_EQ(got["message"].get<std::string>(),
            "multipart part upload failed (500): <Error><Code>InternalError</Code></Error>");
  EXPECT_EQ(g_bed->get_object("media", key).value_or("(gone)"), "previous version");
  // The abort has to follow even though one part was given up in the middle.
  EXPECT_TRUE(sent_abort(take_log()));
  EXPECT_TRUE(open_uploads(key).empty());
}

TEST_F(WriteBed, AFileChangedDuringAMultipartUploadIsNeverStoredTorn) {
  const std::size_t size = 67108864 + 1;  // five parts, the last of one byte
  const std::string original = pattern(size, 21);
  const std::string rewritten = pattern(size, 22);
  // The fifth part is this one byte. Were it the same in both versions, that part would not tell
  // which of them it was read from.
  ASSERT_NE(original.back(), rewritten.back());
  // When the change is made: while the upload is being opened (the file was
  // hashed, no part read yet), or while the first four parts are on the wire,
  // held by the bed with no more than socket buffers of each sent.
  enum class When { kOpening, kPartsInFlight };
  struct Case {
    std::string name;
    When when;
    std::function<void(const fs::path&)> change;
  };
  // Opened for reading and writing, so the file is not emptied first: its length stays the same,
  // and the size alone cannot reveal the change.
  const auto rewrite = [&](const fs::path& file) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.write(rewritten.data(), static_cast<std::streamsize>(rewritten.size()));
  };
  // 20 MiB lies inside the second part, so later parts would find nothing to read.
  const auto cut = [](const fs::path& file) { fs::resize_file(file, 20u * 1024 * 1024); };
  // Appends 1 MiB and leaves the bytes that are being sent as they were. The upload has to be
  // refused all the same.
  const auto grow = [](const fs::path& file) {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << std::string(1024 * 1024, 'x');
  };
  // The offset counts from zero, so 4 * 16777216 - 1 is the last byte of the fourth part. Length
  // and all other bytes stay the same, the smallest change there can be.
  const auto one_byte = [](const fs::path& file) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(4 * 16777216 - 1);
    out.put('!');
  };
  const Case cases[] = {
      {"rewritten in place", When::kOpening, rewrite},
      {"cut short", When::kOpening, cut},
      {"grown", When::kOpening, grow},
      {"last byte of part 4 while it is sent", When::kPartsInFlight, one_byte},
      {"grown while parts are sent", When::kPartsInFlight, grow},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = local("changing " + std::to_string(n) + ".mov", original);
    const std::string key = base() + "/clip" + std::to_string(n++);
    ASSERT_TRUE(g_bed->clear_faults());
    ASSERT_TRUE(g_bed->put_object("media", key, "previous version"));
    take_log();
    const bool opening = c.when == When::kOpening;
    // Holds either the request that opens the upload or every part, depending on when the file is
    // to change.
    ASSERT_TRUE(g_bed->add_fault({.method = opening ? "POST" : "PUT",
                                  .query = opening ? "^uploads=$" : "^partNumber=",
                                  .action = FaultAction::kHold,
                                  .seconds = kHoldBound,
                                  .persistent = true}));
    bool changed = false;
    Json got;
    {
      WhenLogged change(
          [opening](const auto& log) {
            // Four is as many parts as are sent at a time, so waiting for a fifth would last until
            // the hold runs out.
            return opening ? std::any_of(log.begin(), log.end(), is_initiation) : parts_seen(log) >= 4;
          },
          [&] {
            // The file is changed before the requests are let go; the upload then cannot finish on
            // the original.
            c.change(file);
            changed = true;
            (void)g_bed->clear_faults();
          });
      got = envelope(upload_object(file.c_str(), key.c_str(), nullptr));
    }
    ASSERT_TRUE(changed);
    // Whatever the change was, the answer is the same and names the local file, since the storage
    // is not at fault.
    EXPECT_EQ(got, failure("local file changed during upload: " + file.string()));
    const auto log = take_log();
    EXPECT_TRUE(sent_abort(log));
    // A completion must not even be attempted: once accepted, it would have replaced the previous
    // version.
    for (const auto& r : log) EXPECT_FALSE(is_completion(r)) << "completed";
    EXPECT_TRUE(open_uploads(key).empty());
    EXPECT_TRUE(g_bed->get_object("media", key).value_or("(gone)") == "previous version");
  }
}

// The downloaded copy that an upload leaves holds what was sent, even when
// the file is rewritten once its bytes are on their way (here while the bed
// holds the one PUT, or the completion of the parts): the rewritten bytes
// would otherwise be served as the stored object.
TEST_F(WriteBed, TheCopyAnUploadLeavesIsWhatWasSentThoughTheFileChangesAfterward) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string method;
    std::string query;
  };
  // "^$" matches the PUT without a query. For the upload in parts the completion is held instead,
  // because by then each part has been sent.
  const Case cases[] = {
      {"one PUT", 300000, "PUT", "^$"},
      {"in parts", 67108864 + 1, "POST", "^uploadId="},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = pattern(c.size, 51);
    const std::string later = pattern(c.size, 52);
    const fs::path file = local("rewritten " + std::to_string(n) + ".mov", sent);
    const std::string key = base() + "/sent" + std::to_string(n++) + ".mov";
    ASSERT_TRUE(g_bed->clear_faults());
    take_log();
    ASSERT_TRUE(g_bed->add_fault({.method = c.method,
                                  .query = c.query,
                                  .action = FaultAction::kHold,
                                  .seconds = kHoldBound,
                                  .persistent = true}));
    bool rewritten = false;
    Json got;
    {
      WhenLogged rewrite(
          [&](const auto& log) {
            return std::any_of(log.begin(), log.end(), [&](const LoggedRequest& r) {
              // A part is a PUT as well, but in the second case the method is POST, where the
              // opening request must not trigger the change. Hence the extra test for a
              // completion.
              return r.method == c.method && (c.method == "PUT" || is_completion(r));
            });
          },
          [&] {
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            out.write(later.data(), static_cast<std::streamsize>(later.size()));
            // Closing writes out what the stream still buffers, so the file is completely
            // rewritten before the upload goes on.
            out.close();
            rewritten = true;
            (void)g_bed->clear_faults();
          });
      got = envelope(upload_object(file.c_str(), key.c_str(), nullptr));
    }
    ASSERT_TRUE(rewritten);
    ASSERT_EQ(without_item(got), ok("uploaded"));
    // First what the bucket holds, then below what the copy holds: they must agree with each
    // other, not with the file as it is now.
    EXPECT_TRUE(g_bed->get_object("media", key).value_or("") == sent) << "stored object differs";
    const fs::path outside = dir_ / "elsewhere" / ("sent" + std::to_string(n));
    ASSERT_EQ(envelope(download_object(key.c_str(), outside.c_str(), nullptr)), ok("downloaded"));
    EXPECT_TRUE(common::read_file(outside).value_or("") == sent) << "the copy holds the rewritten file";
    take_log();
  }
}

// Another client writes the key between this upload's write and the HEAD
// that follows it: the copy is kept under the tag the write answered, never
// under theirs, and the item answered is the one written.
TEST_F(WriteBed, AnUploadAnswersAndCachesTheVersionItWrote) {
  struct Case {
    std::string name;
    std::size_t size;
  };
  // The tag arrives by two routes, in the header of the one PUT and in the document that answers a
  // completion, so both are raced.
  const Case cases[] = {{"one PUT", 300000}, {"in parts", 67108864 + 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ours = pattern(c.size, 61), theirs = "their version";
    const fs::path file = local("ours " + std::to_string(n) + ".bin", ours);
    const std::string key = base() + "/raced" + std::to_string(n++) + ".bin";
    ASSERT_TRUE(g_bed->clear_faults());
    // The HEAD after the write is the one held; not being persistent, the rule leaves later ones
    // alone.
    ASSERT_TRUE(g_bed->add_fault({.method = "HEAD",
                                  .path = test_support::exact_path("/media/" + S3TestBed::encode_key(key)),
                                  .action = FaultAction::kHold,
                                  .seconds = kHoldBound}));
    take_log();
    Json got;
    {
      WhenLogged race(
          [](const auto& log) {
            return std::any_of(log.begin(), log.end(), [](const LoggedRequest& r) { return r.fault == "hold"; });
          },
          [&] {
            // By now our version has been written, so theirs replaces it. The HEAD is released
            // afterwards and describes an object that is not ours.
            EXPECT_TRUE(g_bed->put_object("media", key, theirs));
            (void)g_bed->clear_faults();
          });
      got = envelope(upload_object(file.c_str(), key.c_str(), nullptr));
    }
    ASSERT_EQ(got["ok"], true) << got.dump();
    // The stored object is theirs now; ours went first, under its own tag.
    ASSERT_EQ(g_bed->get_object("media", key).value_or(""), theirs);
    // Taken from the bed, to prove that the answer does not carry it.
    const std::string their_tag = unquoted(g_bed->head_object("media", key).value().etag);
    const Json& item = got["result"]["item"];
    EXPECT_EQ(item["path"], key);
    EXPECT_EQ(item["size"], c.size);
    ASSERT_TRUE(item["etag"].is_string()) << got.dump();
    // Were our copy filed under their tag, it would look current and our bytes would be served as
    // theirs.
    EXPECT_NE(item["etag"], their_tag);
    // The metadata in the answer also describes our bytes, although the HEAD saw an object without
    // this hash.
    EXPECT_EQ(item["metadata"]["sha256"], common::sha256_hex(ours));
    // Served elsewhere, the key gives what the bucket holds, not our copy.
    const fs::path outside = dir_ / "elsewhere" / ("raced" + std::to_string(n));
    ASSERT_EQ(envelope(download_object(key.c_str(), outside.c_str(), nullptr)), ok("downloaded"));
    EXPECT_EQ(common::read_file(outside).value_or(""), theirs);
    take_log();
  }
  // Undisturbed, the item answered is the stored object as a HEAD reads it.
  const fs::path file = local("calm.txt", "calm");
  const std::string key = base() + "/calm.txt";
  Json got = envelope(upload_object(file.c_str(), key.c_str(), nullptr));
  const auto info = g_bed->head_object("media", key).value();
  EXPECT_EQ(got["result"]["uploaded"], true);
  EXPECT_EQ(got["result"]["item"]["etag"], unquoted(info.etag));
  EXPECT_EQ(got["result"]["item"]["size"], 4);
  EXPECT_EQ(got["result"]["item"]["content_type"], "text/plain");
  EXPECT_EQ(got["result"]["item"]["is_cached_locally"], true);
}

// Shortens the wait for a completion's answer for one test.
class ScopedCompletionWait {
 public:
  // Remembers the current setting before replacing it. It applies to the whole process, so other
  // tests would inherit a value left behind.
  explicit ScopedCompletionWait(const storage::CompletionWait& wait) : old_(storage::completion_wait()) {
    storage::set_completion_wait(wait);
  }
  // Also runs when an assertion returns early from the test.
  ~ScopedCompletionWait() { storage::set_completion_wait(old_); }
  // A copy would restore the setting a second time, possibly after someone else had changed it.
  ScopedCompletionWait(const ScopedCompletionWait&) = delete;
  ScopedCompletionWait& operator=(const ScopedCompletionWait&) = delete;

 private:
  storage::CompletionWait old_;
};

TEST_F(WriteBed, ACompletionAnsweredSlowlyIsWaitedForByItsParts) {
  using std::chrono::seconds;
  const std::size_t size = 67108864 + 1;  // five parts
  const std::string bytes = pattern(size, 41);
  const fs::path file = local("slow.bin", bytes);
  struct Case {
    std::string name;
    storage::CompletionWait wait;
    double silence;  // before the bed reads the completion; 0: until the test lets it go
    bool uploaded;
  };
  // Three seconds of silence exceed the base of one, so the first case succeeds only if time is
  // added for the parts. In the second nothing is added and the silence does not end by itself, so
  // the upload has to give up.
  const Case cases[] = {
      // Longer than the base alone: the five parts' share keeps it waiting.
      {"silent past the base", {seconds(1), seconds(20)}, 3, true},
      // The wait is a bound all the same.
      {"silent for good", {seconds(1), seconds(0)}, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = base() + "/case" + std::to_string(n++);
    ASSERT_TRUE(g_bed->clear_faults());
    ASSERT_TRUE(g_bed->put_object("media", key, "previous version"));
    take_log();
    const ScopedCompletionWait wait(c.wait);
    test_support::FaultRule rule{.method = "POST", .query = "^uploadId="};
    if (c.silence > 0) {
      // A stall ends by itself after the given time, while a hold lasts until the faults are
      // cleared.
      rule.action = FaultAction::kStall;
      rule.seconds = c.silence;
    } else {
      rule.action = FaultAction::kHold;
      rule.seconds = kHoldBound;
    }
    ASSERT_TRUE(g_bed->add_fault(rule));
    Json got = envelope(upload_object(file.c_str(), key.c_str(), nullptr));
    // Lets go of a request that is still held, so that the next case does not start with it
    // pending.
    ASSERT_TRUE(g_bed->clear_faults());
    if (c.uploaded) {
      EXPECT_EQ(without_item(got), ok("uploaded"));
      EXPECT_TRUE(g_bed->get_object("media", key).value_or("") == bytes);
    } else {
      ASSERT_FALSE(got["ok"].get<bool>());
      // The wait ran out without an answer, so the message has no status in brackets.
      EXPECT_EQ(got["message"].get<std::string>().rfind("complete multipart upload failed: ", 0), 0u) << got.dump();
    }
    take_log();
  }
}

TEST_F(WriteBed, ANameOfTheLongestLengthRoundTrips) {
  // Asks the file system that holds the test's folder, since the limit is its own.
  const std::size_t max = static_cast<std::size_t>(::pathconf(dir_.path().c_str(), _PC_NAME_MAX));
  ASSERT_EQ(max, 255u) << "the names below are sized for 255-byte names";
  // Multi-byte letters up to the last byte, and a name without extension.
  std::string accented;
  while (accented.size() + 2 <= 255 - 4) accented += "\xC3\xA9";
  // The two-byte letters stop at 250 bytes, as another would pass 251. One "e" fills the gap and
  // ".txt" brings the name to exactly 255.
  accented += std::string(255 - 4 - accented.size(), 'e') + ".txt";
  // At full length there is no room left for a suffix: a temporary file named after the target
  // with something added could not be created.
  for (const std::string& name : {accented, std::string(255, 'n')}) {
    ASSERT_EQ(name.size(), 255u);
    SCOPED_TRACE(name.substr(0, 12));
    const std::string bytes = pattern(300000, static_cast<unsigned>(name.front()));
    const std::string key = base() + "/" + name;
    EXPECT_EQ(without_item(envelope(upload_object(local(name, bytes).c_str(), key.c_str(), nullptr))), ok("uploaded"));
    EXPECT_TRUE(g_bed->get_object("media", key).value_or("") == bytes);

    // From the bucket into the storage folder, and from the copy elsewhere.
    const fs::path inside = config::file_provider_storage_root().value() / base() / name;
    const fs::path outside = dir_ / "outside" / name;
    // The order matters little to the caller but uses both routes, the bucket for the first
    // destination and the local copy for the second.
    for (const fs::path& dest : {inside, outside}) {
      EXPECT_EQ(envelope(download_object(key.c_str(), dest.c_str(), nullptr)), ok("downloaded")) << dest;
      EXPECT_TRUE(common::read_file(dest).value_or("") == bytes) << dest;
      std::vector<fs::path> there;
      for (const auto& e : fs::directory_iterator(dest.parent_path())) there.push_back(e.path());
      // The destination is alone in its folder, so no temporary file was left under a shortened
      // name either.
      EXPECT_EQ(there, std::vector<fs::path>{dest});
      // Both names share these folders; without the removal the next round would find this file
      // too.
      fs::remove(dest);
    }
  }
  take_log();
}

// The umask belongs to the whole process, so it is put back even when an assertion leaves the test
// early. Files made by any other thread in the meantime get it too.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, so a single call does both.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Keeps the permission bits together with the set-id and sticky bits, so that an unexpected one of
// those would show as well.
unsigned mode_of(const fs::path& p) {
  std::error_code ec;
  return static_cast<unsigned>(fs::status(p, ec).permissions() & fs::perms::all);
}

TEST_F(WriteBed, WhatHoldsUserDataIsPrivate) {
  const std::string key = base() + "/private.txt";
  const fs::path group = dir_ / "group";
  struct Case {
    mode_t mask;
    unsigned file_mode;
  };
  // A new file asks for 0666 and the mask takes bits away: 022 leaves 0644 and 077 leaves 0600.
  for (const Case c : {Case{022, 0644}, Case{077, 0600}}) {
    SCOPED_TRACE(c.mask);
    // The folders have to be created anew under each mask, or the second round would only see the
    // modes of the first.
    fs::remove_all(group);
    const ScopedUmask mask(c.mask);
    ASSERT_EQ(without_item(envelope(upload_object(local("private.txt", "secret").c_str(), key.c_str(), nullptr))),
              ok("uploaded"));
    const fs::path inside = config::file_provider_storage_root().value() / "private.txt";
    ASSERT_EQ(envelope(download_object(key.c_str(), inside.c_str(), nullptr)), ok("downloaded"));
    const fs::path outside = dir_ / "outside" / "private.txt";
    ASSERT_EQ(envelope(download_object(key.c_str(), outside.c_str(), nullptr)), ok("downloaded"));
    for (const char* folder : {"File Provider Storage", "cache", "cache/hydrated"}) {
      // The same in both rounds. With mask 022 a plain mkdir would give 0755, so 0700 has to be
      // asked for. The closed folders are what keeps the readable files in them private.
      EXPECT_EQ(mode_of(group / folder), 0700u) << folder;
    }
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(group / "cache" / "hydrated")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    // Files take the process's umask like any other file it makes.
    EXPECT_EQ(mode_of(copies.front()), c.file_mode);
    EXPECT_EQ(mode_of(inside), c.file_mode);
    EXPECT_EQ(mode_of(outside), c.file_mode);
    // The next round must create this file itself, so that its mode comes from the new mask.
    fs::remove(outside);
  }

  // Folders that are already there keep their mode.
  fs::remove_all(group);
  fs::create_directories(group / "cache");
  // Wider than what the bridge would choose, so a folder whose mode was changed afterwards would
  // be noticed.
  fs::permissions(group / "cache", static_cast<fs::perms>(0750));
  ASSERT_EQ(without_item(envelope(upload_object(local("private.txt", "secret").c_str(), key.c_str(), nullptr))),
            ok("uploaded"));
  // A folder made inside the existing one is still created closed.
  EXPECT_EQ(mode_of(group / "cache"), 0750u);
  EXPECT_EQ(mode_of(group / "cache" / "hydrated"), 0700u);
  take_log();
}

TEST_F(WriteBed, ADownloadWhoseCopyCannotBeFormedAnswersThatFailure) {
  const std::string key = base() + "/doc.txt";
  const std::string bytes = pattern(70000, 5);
  ASSERT_TRUE(g_bed->put_object("media", key, bytes));
  const fs::path group = dir_ / "group";
  struct Case {
    const char* in_the_way;  // a file where the bridge needs a folder
    std::string message;
  };
  // One obstacle for each of the two folders, the second inside the first; the message says which
  // of them could not be made.
  const Case cases[] = {
      {"cache", "create cache root failed: "},
      {"cache/hydrated", "create hydrated cache root failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_the_way);
    // Starts from an empty container, because a cache folder left by the case before would already
    // be in place.
    fs::remove_all(group);
    test::write_text(group / c.in_the_way, "not a folder");
    const fs::path dest = config::file_provider_storage_root().value() / "doc.txt";
    Json got = envelope(download_object(key.c_str(), dest.c_str(), nullptr));
    ASSERT_FALSE(got["ok"].get<bool>()) << got.dump();
    EXPECT_EQ(got["message"].get<std::string>().rfind(c.message, 0), 0u) << got.dump();
    // The file itself arrived whole.
    EXPECT_TRUE(common::read_file(dest).value_or("") == bytes);
  }
  take_log();
}

TEST_F(WriteBed, PublicAddressAnswersMustBeAddresses) {
  // The answers are what matters here, not the look-up's short time-outs.
  common::HttpClientOptions options = http::lookup_agent_options();
  options.extra_ca_file = g_ca_bundle;
  options.connect_timeout = options.read_timeout = options.write_timeout = test_support::kWaitGuard;
  // A client of the test's own, with the longer time-outs, which leaves the bridge's shared one as
  // it is.
  auto agent = common::HttpClient::create(options).value();
  struct Case {
    std::string json;
    std::string text;
    std::optional<std::string> expected;
  };
  // The "ip" field of the JSON is tried first and trimmed. If it is missing, no string or no
  // address, the plain text service is asked. The fourth value has a line break in it: used as it
  // is, it would put a second header line into the upload. IPv6 addresses count as well.
  const Case cases[] = {
      {R"({"ip":" 198.51.100.2 "})", "192.0.2.9", "198.51.100.2"},
      {R"({"address":"198.51.100.2"})", "192.0.2.9\n", "192.0.2.9"},
      {R"({"ip":42})", "2001:db8::5", "2001:db8::5"},
      {R"({"ip":"1.2.3.4\r\nx-amz-acl: public-read"})", "<html>busy</html>", std::nullopt},
      {"not json", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(g_echo->clear_rules());
    ASSERT_TRUE(g_echo->add_rule({.path = "^/j$", .action = FaultAction::kRespond, .status = 200, .body = c.json}));
    ASSERT_TRUE(g_echo->add_rule({.path = "^/t$", .action = FaultAction::kRespond, .status = 200, .body = c.text}));
    // The agent and both addresses are passed in, so the settings of the process play no part
    // here.
    EXPECT_EQ(metadata::resolve_public_ip(agent, g_echo->url("/j"), g_echo->url("/t")), c.expected);
  }
  // An unreachable service: nothing, quickly.
  EXPECT_EQ(metadata::resolve_public_ip(agent, "https://127.0.0.1:1/", "https://127.0.0.1:1/"), std::nullopt);
}

TEST_F(WriteBed, EveryExportFromPlainC) {
  const std::string b = base();
  const fs::path file = local("from c.txt", "hello from C");
  common::ProcessSpec spec;
  // A separate program written in C, so that the header and the exported functions are used
  // without any C++ around them.
  spec.argv = {TOLVO_BRIDGE_C_CLIENT, "--write", file.string(), b, (dir_ / "c-out" / "down.txt").string()};
  // With the echo server this process was pointed at.
  spec.env = test::child_environment(g_ca_bundle, config_json(), dir_.path());
  auto run = common::run_and_capture(spec, {.timeout = test_support::kWaitGuard});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;

  std::map<std::string, Json> seen;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) {
    // Each line is a name, a blank and an answer. An answer that is not JSON, such as the progress
    // "12/12", is kept as a plain string.
    const auto sp = line.find(' ');
    seen[line.substr(0, sp)] = common::parse_json(line.substr(sp + 1)).value_or(Json(line.substr(sp + 1)));
  }
  EXPECT_EQ(without_item(seen["upload"]), ok("uploaded"));
  // "hello from C" is 12 bytes long, and the last progress report below has to agree with it.
  EXPECT_EQ(seen["stat"]["result"]["size"], 12);
  EXPECT_EQ(seen["download"], ok("downloaded"));
  EXPECT_EQ(seen["evict"], ok("evicted"));
  EXPECT_EQ(seen["mkdir"], ok("created"));
  EXPECT_EQ(seen["move"], ok("moved"));
  EXPECT_EQ(seen["movedir"], ok("moved"));
  EXPECT_EQ(seen["delete"], ok("deleted"));
  EXPECT_EQ(seen["rmdir"], ok("deleted"));
  // The flag for a missing object has to survive the C interface as well as the message.
  EXPECT_EQ(seen["missing"], gone("object not found: " + b + "/nothing.txt"));
  EXPECT_EQ(seen["lastprogress"], Json("12/12"));
  EXPECT_EQ(common::read_file(dir_ / "c-out" / "down.txt").value(), "hello from C");
  // The program's moves and deletes leave nothing under the prefix.
  EXPECT_TRUE(keys(b + "/").empty());
  take_log();
}

}  // namespace
}  // namespace tolvo::bridge
