// stat_item and list_items, through the C interface, against the loopback S3
// bed: moto behind a front that checks every signature with botocore.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "bridge/src/cache/sqlite_db.h"
#include "bridge/src/http/agents.h"
#include "bridge/src/http/signed_request.h"
#include "bridge/src/storage/name_order.h"
#include "bridge/src/xml/xml_events.h"
#include "common/child_process.h"
#include "common/clock.h"
#include "common/json.h"
#include "tests/bridge/bridge_test_util.h"
#include "tests/support/s3_test_bed.h"
#include "tests/support/waiting.h"

namespace tolvo::bridge {
namespace {

using common::Code;
using common::Error;
using common::Result;
using namespace cache;
using namespace config;
using namespace core;
using namespace http;
using namespace sigv4;
using namespace storage;
using namespace xml;

namespace fs = std::filesystem;
using common::Json;
using test_support::FaultAction;
using test_support::LoggedRequest;
using test_support::S3TestBed;

// Borrowed from BedEnvironment, which owns the bed. It is null outside that object's SetUp and
// TearDown, so the helpers below may be called from running tests but not from static
// initialisers.
S3TestBed* g_bed = nullptr;

// Starts one bed for the whole program and shares it among the tests, which is why they keep their
// keys apart by folder. The bed sits in an optional because it exists only from SetUp to TearDown,
// not from the moment this object is registered.
class BedEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto bed = S3TestBed::start({.buckets = {"media", "paging"}});
    ASSERT_TRUE(bed) << bed.error().message;
    bed_.emplace(std::move(*bed));
    g_bed = &*bed_;
    // Before the first request builds the storage agent, as a program would.
    ASSERT_TRUE(env_write(common::kExtraCaFileEnv, g_bed->ca_file().string()));
  }
  void TearDown() override {
    // Cleared before the bed is destroyed, so the global never points at a dead object.
    g_bed = nullptr;
    bed_.reset();
  }

 private:
  std::optional<S3TestBed> bed_;
};

// The initialiser registers the environment before main runs the tests. googletest takes ownership
// of the object, so nothing here may delete it.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new BedEnvironment);

using test::envelope;

// Builds the configuration JSON the library reads. An empty secret selects the bed's own key; any
// other text produces requests whose signature the bed rejects.
std::string config_for(const std::string& bucket, const std::string& secret = "") {
  Json c;
  c["domain"] = g_bed->domain();
  c["region"] = g_bed->region();
  c["access_key"] = g_bed->access_key();
  c["secret_key"] = secret.empty() ? g_bed->secret_key() : secret;
  c["bucket"] = bucket;
  return common::dump_compact(c);
}

// Gives each test its own group container, and with it a cache database that does not exist yet,
// then clears faults and logged requests left by the test before. The bucket contents are not
// reset. A test that provokes a bad signature must empty the log itself, or TearDown fails it.
class BridgeBed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_bed, nullptr);
    env_.set("TOLVO_FILEPROVIDER_GROUP_CONTAINER", (dir_ / "group").string());
    env_.set("TOLVO_FILEPROVIDER_CONFIG_JSON", config_for("media"));
    // Unset, so that values inherited from the caller's shell cannot change how long cached rows
    // count as fresh.
    env_.set("TOLVO_FILEPROVIDER_ITEM_CACHE_TTL_SECS", std::nullopt);
    env_.set("TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS", std::nullopt);
    ASSERT_TRUE(g_bed->clear_faults());
    ASSERT_TRUE(g_bed->clear_requests());
  }
  void TearDown() override {
    // Every request the library sent must have passed the independent check.
    auto log = g_bed->requests();
    ASSERT_TRUE(log);
    // Holds just the requests made since the last take_log(), which has already checked the ones
    // it removed.
    for (const auto& r : *log) {
      EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path << "?" << r.query << " " << r.reason;
    }
    (void)g_bed->clear_faults();
  }

  // Seeds an object through the bed and not through the library, so the library's cache learns
  // nothing of it. A failed ASSERT returns from this helper alone; the calling test carries on.
  void put(const std::string& key, const std::string& body = "x",
           const std::map<std::string, std::string>& headers = {}, const std::string& bucket = "media") {
    ASSERT_TRUE(g_bed->put_object(bucket, key, body, headers)) << key;
  }
  // Returns the logged requests and empties the log, so the next call counts just what was sent in
  // between. Signatures are checked here because TearDown can no longer see these entries. EXPECT
  // is used since a fatal ASSERT needs a function returning void.
  std::vector<LoggedRequest> take_log() {
    auto log = g_bed->requests();
    EXPECT_TRUE(log);
    std::vector<LoggedRequest> out = log.value_or(std::vector<LoggedRequest>{});
    for (const auto& r : out) EXPECT_EQ(r.signature, "ok") << r.method << " " << r.path << " " << r.reason;
    EXPECT_TRUE(g_bed->clear_requests());
    return out;
  }
  fs::path db_file() const { return dir_ / "group" / "cache" / "metadata.sqlite"; }
  // Edits the library's cache through a second connection. Tests use it to age rows by rewriting
  // their time stamps, which avoids waiting for them to expire.
  void sql(const std::string& statement) {
    auto db = Database::open(db_file());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(statement.c_str())) << statement;
  }
  // A unique folder per test keeps the shared bucket's contents apart.
  std::string folder(const std::string& name) {
    // In the test StatAnswersFilesFoldersRootAndMissing, folder("docs") gives
    // "StatAnswersFilesFoldersRootAndMissing-docs".
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + name;
  }

  test::ScratchDir dir_;
  test::ScopedEnv env_;
};

TEST_F(BridgeBed, StatAnswersFilesFoldersRootAndMissing) {
  const std::string base = folder("docs");
  put(base + "/report.pdf", "hello pdf",
      {{"Content-Type", "application/pdf"}, {"x-amz-meta-sha256", "abc"}, {"X-Amz-Meta-OriginalFileName", "Report.PDF"}});
  // Two ways for a folder to exist: this one has a marker object whose key ends in a slash, while
  // "nested" below is merely a prefix of a longer key. Both must stat as directories.
  put(base + "/photos/2024/", "");
  put(base + "/nested/deep/x.txt");
  const auto info = g_bed->head_object("media", base + "/report.pdf").value();
  // Drops whatever the set-up logged, so the counts at the end cover the stat calls alone.
  take_log();

  // The space, the leading slash and the line feed around the path must all be removed: the
  // result's path starts at the folder name.
  Json file = envelope(stat_item((" /" + base + "/report.pdf\n").c_str()));
  ASSERT_TRUE(file["ok"].get<bool>()) << file.dump();
  const Json& f = file["result"];
  EXPECT_EQ(f["path"], base + "/report.pdf");
  EXPECT_EQ(f["name"], "report.pdf");
  EXPECT_EQ(f["size"], 9);
  EXPECT_EQ(f["is_directory"], false);
  // The bed may report the ETag with or without quotes. Skipping one leading quote and taking 32
  // characters leaves the closing quote out as well, and the library must return the bare form.
  EXPECT_EQ(f["etag"], info.etag.substr(info.etag.front() == '"' ? 1 : 0, 32));
  EXPECT_EQ(f["content_type"], "application/pdf");
  // Names lose the "x-amz-meta-" prefix and are lower-cased, so "OriginalFileName" becomes
  // "originalfilename"; the value keeps its capitals.
  EXPECT_EQ(f["metadata"], (Json{{"originalfilename", "Report.PDF"}, {"sha256", "abc"}}));
  // The parent's identifier must equal the one the C interface computes for that path as a
  // directory, or a caller could not connect a child to its folder.
  EXPECT_EQ(f["parent_id"], Json(envelope(tolvo_fileprovider_item_id(base.c_str(), true))["result"]["id"]));
  EXPECT_LE(f["modified_time"].get<std::int64_t>(), common::now_secs());
  // The bed stamps the object during the put, so the time is bounded instead of compared exactly;
  // 300 seconds leaves room for a slow run.
  EXPECT_GT(f["modified_time"].get<std::int64_t>(), common::now_secs() - 300);
  EXPECT_EQ(f["is_cached_locally"], false);

  for (const std::string& dir : {base, base + "/photos/2024", base + "/nested"}) {
    SCOPED_TRACE(dir);
    Json d = envelope(stat_item(dir.c_str()));
    ASSERT_TRUE(d["ok"].get<bool>()) << d.dump();
    EXPECT_EQ(d["result"]["is_directory"], true);
    EXPECT_TRUE(d["result"]["etag"].is_null());
    EXPECT_EQ(d["result"]["size"], 0);
    EXPECT_EQ(d["result"]["path"], dir);
  }

  Json missing = envelope(stat_item((base + "/missing.txt").c_str()));
  EXPECT_EQ(missing,
            (Json{{"ok", false}, {"message", "item not found: " + base + "/missing.txt"}, {"not_found", true}}));

  Json root = envelope(stat_item("/"));
  EXPECT_EQ(root["result"]["id"], "root");

  // HEAD per file, HEAD and then one probe asking for a single key per folder.
  const auto log = take_log();
  int heads = 0, probes = 0;
  for (const auto& r : log) {
    heads += r.method == "HEAD" ? 1 : 0;
    if (r.method == "GET") {
      ++probes;
      EXPECT_NE(r.query.find("max-keys=1"), std::string::npos) << r.query;
    }
    // The bucket is addressed through the host name, not as the first part of the path.
    EXPECT_EQ(r.host, "media." + g_bed->domain());
  }
  // One HEAD each for the file, the three folders and the missing path makes 5. The folders and
  // the missing path also need a probe, which makes 4. The root adds to neither count, so it is
  // answered without asking the bucket.
  EXPECT_EQ(heads, 5);
  EXPECT_EQ(probes, 4);
}

TEST_F(BridgeBed, FoldersComeFromTheCacheFilesAlwaysAsk) {
  const std::string base = folder("f");
  put(base + "/a.txt", "abc");
  take_log();
  ASSERT_TRUE(envelope(stat_item(base.c_str()))["ok"].get<bool>());
  ASSERT_TRUE(envelope(stat_item((base + "/a.txt").c_str()))["ok"].get<bool>());
  EXPECT_EQ(take_log().size(), 3u);  // HEAD + probe, HEAD

  Json again = envelope(stat_item(base.c_str()));
  EXPECT_EQ(again["result"]["is_directory"], true);
  EXPECT_TRUE(take_log().empty());
  ASSERT_TRUE(envelope(stat_item((base + "/a.txt").c_str()))["ok"].get<bool>());
  EXPECT_EQ(take_log().size(), 1u);

  // The storage fails: a fresh row answers, a stale one does not.
  ASSERT_TRUE(g_bed->add_fault({.method = "HEAD", .action = FaultAction::kRespond, .status = 500,
                                .persistent = true}));
  // With HEAD failing for as long as the fault stands, the size 3 can come only from the row an
  // earlier successful stat stored.
  Json fallback = envelope(stat_item((base + "/a.txt").c_str()));
  ASSERT_TRUE(fallback["ok"].get<bool>()) << fallback.dump();
  EXPECT_EQ(fallback["result"]["size"], 3);
  // Sixty seconds is past the default lifetime, which lies between 15 and 25 seconds by the cases
  // in CacheFreshnessFollowsTheSettings.
  sql("UPDATE items SET refreshed_at = refreshed_at - 60");
  Json failed = envelope(stat_item((base + "/a.txt").c_str()));
  // The storage error is reported as such and carries no not_found flag, so a caller cannot take
  // an outage for a deleted file. Nothing follows the colon because a HEAD reply has no body.
  EXPECT_EQ(failed, (Json{{"ok", false}, {"message", "HEAD object failed (500): "}}));
  take_log();
}

TEST_F(BridgeBed, ListingFollowsPagesAndOrdersTheChildren) {
  const std::string base = folder("many");
  std::vector<std::string> expected_files;
  // S3 returns at most 1000 keys a page, so 1001 files force a second one. The zero-padded numbers
  // make name order and number order agree.
  for (int i = 0; i < 1001; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "F%04d.txt", i);
    expected_files.push_back(name);
  }
  {
    // Eight threads share the counter, and next++ hands each index to exactly one of them.
    // Failures are counted and asserted after the join, since an ASSERT inside the lambda would
    // end just that lambda. The inner block keeps the counters alive until the threads are done
    // with them.
    std::atomic<std::size_t> next{0};
    std::atomic<int> put_failures{0};
    std::vector<std::thread> putters;
    for (int t = 0; t < 8; ++t) {
      putters.emplace_back([&] {
        for (std::size_t i; (i = next++) < expected_files.size();) {
          if (!g_bed->put_object("paging", base + "/" + expected_files[i], "")) ++put_failures;
        }
      });
    }
    for (auto& t : putters) t.join();
    ASSERT_EQ(put_failures.load(), 0);
  }
  // Characters that XML must escape, or that URL encoding changes, have to come back from the
  // listing exactly as stored.
  for (const char* special : {"Tom & Jerry.mov", "<b>\"q\".txt", "a b+c%d~e \xC3\xBC.txt"}) {
    put(base + "/" + std::string(special), "s", {}, "paging");
    expected_files.push_back(special);
  }
  put(base + "/", "", {}, "paging");                   // its own marker: not listed
  put(base + "/ padded.txt", "", {}, "paging");        // not addressable: not listed
  put(base + "/Sub/x", "", {}, "paging");
  put(base + "/alpha/y", "", {}, "paging");
  std::sort(expected_files.begin(), expected_files.end(), [](const std::string& a, const std::string& b) {
    return unicode_lower(a) < unicode_lower(b);
  });
  // The library now reads from the other bucket. The put calls above name their bucket themselves
  // and do not depend on this setting.
  env_.set("TOLVO_FILEPROVIDER_CONFIG_JSON", config_for("paging"));
  take_log();

  auto names_of = [](const Json& list) {
    std::vector<std::string> names;
    for (const auto& item : list) names.push_back(item["name"]);
    return names;
  };
  // Folders come before files, and capitals do not count within either group: by bytes "Sub" (S is
  // 0x53) would precede "alpha" (a is 0x61).
  std::vector<std::string> expected = {"alpha", "Sub"};
  expected.insert(expected.end(), expected_files.begin(), expected_files.end());

  Json listed = envelope(list_items(base.c_str()));
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump().substr(0, 300);
  EXPECT_EQ(names_of(listed["result"]), expected);
  const auto log = take_log();
  // Page size is the bed's choice, so any count from two up will do. The assertion is fatal
  // because log[1] is read below.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].query.find("continuation-token"), std::string::npos);
  EXPECT_NE(log[1].query.find("continuation-token="), std::string::npos);
  for (const auto& r : log) {
    // The delimiter, an encoded slash, makes S3 fold deeper keys into common prefixes; that is how
    // "Sub" and "alpha" appear once as folders. URL encoding of the keys lets the reply carry
    // characters that XML cannot.
    EXPECT_NE(r.query.find("delimiter=%2F"), std::string::npos);
    EXPECT_NE(r.query.find("encoding-type=url"), std::string::npos);
  }

  Json cached = envelope(list_items(base.c_str()));
  EXPECT_EQ(names_of(cached["result"]), expected);
  // Compares whole items and not just names, so times, sizes and identifiers must survive storage
  // in the cache too.
  EXPECT_EQ(cached["result"], listed["result"]);
  EXPECT_TRUE(take_log().empty());

  // A path that names a file, or nothing, lists as empty (and is cached so).
  for (const std::string& p : {base + "/F0001.txt", base + "/nothing"}) {
    Json empty = envelope(list_items(p.c_str()));
    EXPECT_EQ(empty, (Json{{"ok", true}, {"result", Json::array()}}));
  }
  take_log();
  EXPECT_EQ(envelope(list_items((base + "/nothing").c_str()))["result"], Json::array());
  EXPECT_TRUE(take_log().empty());
}

// Keys another client made that XML cannot carry as they are (control
// characters; a carriage return, which XML reads as a line feed): the folder
// and the bucket stay listable, and each such key lists, stats and downloads
// as itself; a folder holding only one is still a folder, and deleting the
// folder deletes it.
TEST_F(BridgeBed, KeysXmlCannotCarryListAndRoundTrip) {
  const std::string base = folder("odd");
  // "plus+and space" and "pct%41" catch a wrong or repeated decoding: they would turn into "plus
  // and space" and "pctA". A hex escape swallows all the hex digits after it; \x01 ends here
  // because n is not one, so a name beginning with a to f would need its literal split.
  const std::vector<std::string> names = {"ctl\x01name.txt", "cr\rname.txt", "plus+and space.txt", "pct%41.txt",
                                          "\xC3\xA9t\xC3\xA9.txt"};
  for (const auto& name : names) put(base + "/" + name, "bytes of " + name);
  put(base + "/hidden/\x02", "in a folder");
  const std::string top = "top\x03" + base + ".txt";  // at the top: the root listing carries it
  put(top, "top");
  take_log();
  // Before any listing has cached it, only the folder probe can tell.
  Json hidden = envelope(stat_item((base + "/hidden").c_str()));
  EXPECT_EQ(hidden["result"]["is_directory"], true) << hidden.dump();

  Json listed = envelope(list_items(base.c_str()));
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
  std::set<std::string> seen;
  for (const auto& item : listed["result"]) seen.insert(item["name"].get<std::string>());
  // Sets are compared because order is not the point here. "hidden" has to show up as a child
  // although the one key below it is a control character.
  std::set<std::string> expected(names.begin(), names.end());
  expected.insert("hidden");
  EXPECT_EQ(seen, expected);

  Json root = envelope(list_items(""));
  ASSERT_TRUE(root["ok"].get<bool>()) << root.dump().substr(0, 300);
  bool top_listed = false;
  // The bucket is shared, so the root also shows other tests' folders. Looking for one path keeps
  // this test independent of which ran before it.
  for (const auto& item : root["result"]) top_listed = top_listed || item["path"] == top;
  EXPECT_TRUE(top_listed);

  int n = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(n);
    const std::string key = base + "/" + name;
    Json stat = envelope(stat_item(key.c_str()));
    ASSERT_TRUE(stat["ok"].get<bool>()) << stat.dump();
    EXPECT_EQ(stat["result"]["path"], key);
    // The local file is named by a counter, which keeps the odd characters of the key out of the
    // local path.
    const fs::path out = dir_ / "out" / std::to_string(n++);
    EXPECT_EQ(envelope(download_object(key.c_str(), out.c_str(), nullptr)),
              (Json{{"ok", true}, {"result", {{"downloaded", true}}}}));
    EXPECT_EQ(common::read_file(out).value_or(""), "bytes of " + name);
  }
  EXPECT_EQ(envelope(delete_directory(base.c_str())), (Json{{"ok", true}, {"result", {{"deleted", true}}}}));
  // Asks the bed directly, since a listing through the library could be answered from its cache
  // and prove nothing about the bucket.
  EXPECT_TRUE(g_bed->list_objects("media", base + "/").value().empty());
  take_log();
}

// A key "x" and keys under "x/": both items are listed (their identifiers
// differ), from the bucket and again, for the cache holds one row per path.
TEST_F(BridgeBed, AFileAndAFolderOfOneNameAreBothListed) {
  const std::string base = folder("clash");
  put(base + "/x", "file");
  put(base + "/x/y.txt", "inside");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Json listed = envelope(list_items(base.c_str()));
    ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
    ASSERT_EQ(listed["result"].size(), 2u) << listed.dump();
    EXPECT_EQ(listed["result"][0]["is_directory"], true);
    EXPECT_EQ(listed["result"][1]["is_directory"], false);
    // Size 4 is the length of "file", which shows that the second entry is the object "x" and not
    // "x/y.txt", whose body has 6 bytes.
    EXPECT_EQ(listed["result"][1]["size"], 4);
    EXPECT_NE(listed["result"][0]["id"], listed["result"][1]["id"]);
    for (const auto& item : listed["result"]) EXPECT_EQ(item["path"], base + "/x");
  }
  take_log();
}

TEST_F(BridgeBed, CacheFreshnessFollowsTheSettings) {
  const std::string base = folder("ttl");
  put(base + "/sub/x.txt");
  // The listing and the stat fill the cache first, giving the UPDATE statements in the loop rows
  // to age.
  ASSERT_TRUE(envelope(list_items(base.c_str()))["ok"].get<bool>());
  ASSERT_TRUE(envelope(stat_item((base + "/sub").c_str()))["ok"].get<bool>());
  take_log();

  struct Case {
    std::optional<std::string> ttl;
    std::int64_t age;  // negative: stamped in the future
    bool asks_bucket;
  };
  // The two unset cases place the default lifetime between 15 and 25 seconds, and "abc" and "-1"
  // must behave the same way. " 45 " must be read as 45. With "0" even a row 2 seconds old is
  // stale, while one stamped 5 seconds ahead is fresh. Ages on the fresh side keep about 5 seconds
  // of slack, so a slow machine does not tip them over.
  const Case cases[] = {
      {std::nullopt, 15, false}, {std::nullopt, 25, true}, {"0", -5, false}, {"0", 2, true},
      {" 45 ", 40, false},       {"45", 50, true},        {"abc", 15, false}, {"-1", 25, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl.value_or("<unset>") + " age " + std::to_string(c.age));
    env_.set("TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS", c.ttl);
    env_.set("TOLVO_FILEPROVIDER_ITEM_CACHE_TTL_SECS", c.ttl);
    const std::string stamp = std::to_string(common::now_secs() - c.age);
    sql("UPDATE dir_refresh SET refreshed_at = " + stamp);
    sql("UPDATE items SET refreshed_at = " + stamp);
    ASSERT_TRUE(envelope(list_items(base.c_str()))["ok"].get<bool>());
    EXPECT_EQ(!take_log().empty(), c.asks_bucket) << "listing";
    // The listing just made may have rewritten these rows with the current time. Without ageing
    // them again, the stat would find a fresh folder in the cases that expect a request.
    sql("UPDATE items SET refreshed_at = " + stamp);
    ASSERT_TRUE(envelope(stat_item((base + "/sub").c_str()))["ok"].get<bool>());
    EXPECT_EQ(!take_log().empty(), c.asks_bucket) << "folder stat";
  }

  // Losing the database file costs only cache misses.
  fs::remove(db_file());
  ASSERT_TRUE(envelope(list_items(base.c_str()))["ok"].get<bool>());
  EXPECT_FALSE(take_log().empty());
  ASSERT_TRUE(envelope(list_items(base.c_str()))["ok"].get<bool>());
  // The second listing sends nothing, which shows that the first one created the database again
  // and filled it.
  EXPECT_TRUE(take_log().empty());
}

TEST_F(BridgeBed, ACorruptedCacheOnlyCostsRequests) {
  const std::string base = folder("c");
  put(base + "/a.txt", "abc");
  // Fills the database's place with 4096 letters Z, which is no SQLite header, before this test's
  // first call into the library could create a real one.
  test::write_text(db_file(), std::string(4096, '\x5a'));
  take_log();
  for (int round = 0; round < 2; ++round) {
    Json listed = envelope(list_items(base.c_str()));
    ASSERT_TRUE(listed["ok"].get<bool>()) << listed.dump();
    ASSERT_EQ(listed["result"].size(), 1u);
    EXPECT_EQ(listed["result"][0]["name"], "a.txt");
    Json folder_item = envelope(stat_item(base.c_str()));
    EXPECT_EQ(folder_item["result"]["is_directory"], true);
    // Had round 0 put a working database in place of the damaged one, both calls of round 1 would
    // be answered from it and the log would be empty. The test therefore expects the cache to stay
    // out of use.
    EXPECT_FALSE(take_log().empty()) << "round " << round;
  }
}

TEST_F(BridgeBed, ConcurrentCallsShareOneCacheFile) {
  const std::string base = folder("conc");
  // File number i holds i bytes, so a stat that returned another file's row would show the wrong
  // size. f0.txt is empty.
  for (int i = 0; i < 20; ++i) put(base + "/f" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i), 'z'));
  put(base + "/d/x");
  env_.set("TOLVO_FILEPROVIDER_DIR_CACHE_TTL_SECS", "0");  // keep refreshing
  // Folders carry the time of the listing that found them: compare the rest.
  auto shape = [](const Json& items) {
    Json out = Json::array();
    for (const auto& i : items) out.push_back({i["id"], i["size"], i["etag"], i["is_directory"]});
    return out;
  };
  const Json reference = shape(envelope(list_items(base.c_str()))["result"]);
  // Twenty files and the folder "d".
  ASSERT_EQ(reference.size(), 21u);

  // The threads count mismatches instead of asserting, and the total is checked once after the
  // join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        Json listed = envelope(list_items(base.c_str()));
        if (!listed["ok"].get<bool>() || shape(listed["result"]) != reference) ++failures;
        // Neighbouring threads ask for the same files at about the same time: thread 0 in round 1
        // and thread 1 in round 0 both stat f1.txt. The highest number reached is 7 + 5 = 12.
        const std::string file = base + "/f" + std::to_string((t + i) % 20) + ".txt";
        Json st = envelope(stat_item(file.c_str()));
        if (!st["ok"].get<bool>() || st["result"]["size"] != (t + i) % 20) ++failures;
        Json dir = envelope(stat_item((base + "/d").c_str()));
        if (!dir["ok"].get<bool>() || dir["result"]["is_directory"] != true) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  take_log();
}

TEST_F(BridgeBed, StorageFailuresBecomeTheirMessages) {
  const std::string base = folder("err");
  put(base + "/present.txt");
  // One fault and the message the caller must see. With prefix_only set, the tail comes from a
  // lower layer and its wording is left open: the fixed start is compared, and something has to
  // follow it.
  struct Case {
    test_support::FaultRule fault;
    bool stat;  // stat of a missing item (HEAD then probe) instead of a listing
    std::string message;
    bool prefix_only;
  };
  const std::string truncated_page = "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>" + base +
                                     "/k</Key><Size>1</Size></Contents></ListBucketResult>";
  // The first page hands out the token "same"; the request sent with it gets "same" again. That
  // repetition is what must end the loop.
  const std::string repeating_page =
      "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken>"
      "<Contents><Key>" +
      base + "/k</Key><Size>1</Size></Contents></ListBucketResult>";
  const std::string negative_size_page =
      "<ListBucketResult><Contents><Key>" + base + "/k</Key><Size>-5</Size></Contents></ListBucketResult>";
  // The query filter chooses which request fails: "delimiter" occurs in listings, "max-keys" in
  // the folder probe that follows a HEAD without a match. The line feeds around the first body
  // must be gone from the message.
  const Case cases[] = {
      {{.method = "GET",
        .query = "delimiter",
        .action = FaultAction::kRespond,
        .status = 503,
        .body = "\n<Error><Code>SlowDown</Code></Error>\n"},
       false,
       "ListObjectsV2 failed (503): <Error><Code>SlowDown</Code></Error>",
       false},
      {{.method = "GET",
        .query = "delimiter",
        .action = FaultAction::kRespond,
        .status = 200,
        .body = truncated_page,
        .content_type = "application/xml"},
       false,
       "ListObjectsV2 response truncated without continuation token",
       false},
      // Every page claims more under the token just used: the listing ends
      // instead of asking for ever.
      {{.method = "GET",
        .query = "delimiter",
        .action = FaultAction::kRespond,
        .status = 200,
        .body = repeating_page,
        .content_type = "application/xml",
        .persistent = true},
       false,
       "ListObjectsV2 continuation token did not advance",
       false},
      {{.method = "GET",
        .query = "delimiter",
        .action = FaultAction::kRespond,
        .status = 200,
        .body = "<ListBucketResult><Contents>",
        .content_type = "application/xml"},
       false,
       "parse ListObjectsV2 XML failed: ",
       true},
      // A size read as 0 would show a file with nothing in it.
      {{.method = "GET",
        .query = "delimiter",
        .action = FaultAction::kRespond,
        .status = 200,
        .body = negative_size_page,
        .content_type = "application/xml"},
       false,
       "ListObjectsV2 listed " + base + "/k with a Size that is not a number: \"-5\"",
       false},
      {{.method = "GET", .query = "delimiter", .action = FaultAction::kTruncate},
       false,
       "read ListObjectsV2 response failed: ",
       true},
      {{.method = "GET", .query = "delimiter", .action = FaultAction::kReset}, false, "ListObjectsV2 failed: ", true},
      {{.method = "GET",
        .query = "max-keys",
        .action = FaultAction::kRespond,
        .status = 500,
        .body = "<Error><Code>InternalError</Code></Error>"},
       true,
       "directory probe failed (500): <Error><Code>InternalError</Code></Error>",
       false},
      {{.method = "GET", .query = "max-keys", .action = FaultAction::kTruncate},
       true,
       "read directory probe response failed: ",
       true},
      {{.method = "HEAD", .action = FaultAction::kRespond, .status = 403}, true, "HEAD object failed (403): ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A persistent fault outlives its case, and a rule that never matched may still be waiting.
    // Either could answer in place of the next case's fault.
    ASSERT_TRUE(g_bed->clear_faults());
    ASSERT_TRUE(g_bed->add_fault(c.fault));
    const std::string target = c.stat ? base + "/missing" : base;
    // The listing cases all use the same folder, so they also depend on a failed listing leaving
    // nothing in the cache; otherwise the next case would succeed without a request.
    Json got = envelope(c.stat ? stat_item(target.c_str()) : list_items(target.c_str()));
    ASSERT_FALSE(got["ok"].get<bool>()) << got.dump();
    const std::string message = got["message"];
    if (c.prefix_only) {
      // Searching backwards from position 0 can match at the start alone, so this is a starts-with
      // test.
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_GT(message.size(), c.message.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
  take_log();
}

TEST_F(BridgeBed, WrongSecretAndUntrustedPeersAreRefused) {
  env_.set("TOLVO_FILEPROVIDER_CONFIG_JSON", config_for("media", "not-the-secret"));
  Json refused = envelope(list_items(""));
  ASSERT_FALSE(refused["ok"].get<bool>());
  const std::string message = refused["message"];
  EXPECT_EQ(message.rfind("ListObjectsV2 failed (403): ", 0), 0u) << message;
  EXPECT_NE(message.find("SignatureDoesNotMatch"), std::string::npos) << message;
  // The message passes on the storage's reply, and the configured secret must not appear in it.
  EXPECT_EQ(message.find("not-the-secret"), std::string::npos);
  // Reads the log directly because take_log() would report the bad signature as a failure. The log
  // is cleared below so that TearDown does not do so either. One entry also means the refusal was
  // not retried.
  auto log = g_bed->requests().value();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].signature, "bad");
  ASSERT_TRUE(g_bed->clear_requests());

  // Without the test CA the bed's certificate is not trusted (a new agent:
  // connections already verified would be reused).
  common::HttpClientOptions untrusting = storage_agent_options();
  untrusting.extra_ca_file.reset();
  auto fresh = common::HttpClient::create(untrusting);
  ASSERT_TRUE(fresh) << fresh.error().message;
  // This configuration has the right secret, leaving the certificate as the one reason to fail.
  const S3Config config = parse_s3_config(config_for("media")).value();
  auto untrusted = execute_signed_request(config, "GET", "/", {{"list-type", "2"}}, {}, std::nullopt, {}, &*fresh);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, RequestError::Kind::kTransport);
  EXPECT_NE(untrusted.error().message.find("certificate"), std::string::npos) << untrusted.error().message;
  // The TLS handshake fails before any HTTP is sent, so neither the request nor its signature
  // reached the bed.
  EXPECT_TRUE(g_bed->requests().value().empty());
}

// Hands out a text seven bytes at a time at most.
common::BodyReader chunk_reader(const std::string& data) {
  // The reader keeps a reference to the text, so the string must outlive it; a temporary would
  // dangle. The position lives inside the lambda, and a return of 0 marks the end. The 100000
  // bytes used below come out as 14285 pieces of 7 and a last one of 5.
  return [&data, pos = std::size_t{0}](std::span<char> buffer) mutable -> Result<std::size_t> {
    const std::size_t n = std::min({buffer.size(), data.size() - pos, std::size_t{7}});
    std::memcpy(buffer.data(), data.data() + pos, n);
    pos += n;
    return n;
  };
}

TEST_F(BridgeBed, EveryKindOfSignedRequestIsAccepted) {
  const S3Config config = parse_s3_config(config_for("media")).value();
  // A space, a plus, a percent sign, a tilde and a non-ASCII letter: characters on which the path
  // as signed and the path as sent could easily differ.
  const std::string key = folder("w") + "/a b+c%~\xC3\xBC.txt";
  const std::string path = s3_object_path(key);

  auto put_bytes = execute_signed_request(
      config, "PUT", path, {},
      {{"content-type", "text/plain"}, {"x-amz-meta-note", "  two  words "}, {"x-amz-meta-empty", ""}},
      std::string_view("hello world"));
  ASSERT_TRUE(put_bytes) << put_bytes.error().body << put_bytes.error().message;
  EXPECT_EQ(g_bed->get_object("media", key).value(), "hello world");
  const auto info = g_bed->head_object("media", key).value();
  // Signature Version 4 reduces runs of spaces to one in the text it signs, while the header
  // itself keeps them. The stored value therefore has both inner spaces and has lost just the
  // outer ones.
  EXPECT_EQ(info.metadata.at("x-amz-meta-note"), "two  words");

  const std::string streamed(100000, 's');
  // The signature covers the body's hash, so hash and length are passed in ahead and the reader
  // then supplies the bytes. They must describe exactly what the reader yields.
  auto put_stream = execute_signed_request_reader(config, path, {}, {{"content-type", "text/plain"}},
                                                  common::sha256_hex(streamed), streamed.size(),
                                                  chunk_reader(streamed));
  ASSERT_TRUE(put_stream) << put_stream.error().body << put_stream.error().message;
  EXPECT_EQ(g_bed->get_object("media", key).value(), streamed);

  // The copy source names bucket and key and has to be percent-encoded itself, since it travels as
  // a header value. The empty view gives this PUT an empty body, whereas the DELETE and HEAD calls
  // below pass no body at all.
  auto copy = execute_signed_request(config, "PUT", s3_object_path(key + ".copy"), {},
                                     {{"x-amz-copy-source", "/media/" + uri_encode_path(key)}},
                                     std::string_view());
  ASSERT_TRUE(copy) << copy.error().body;
  EXPECT_EQ(g_bed->get_object("media", key + ".copy").value(), streamed);

  // "uploads" is a parameter without a value; the signing rules still want it written as
  // "uploads=" in the text to sign.
  auto init = execute_signed_request(config, "POST", path, {{"uploads", ""}},
                                     {{"content-type", "video/mp4"}}, std::string_view());
  ASSERT_TRUE(init) << init.error().body;
  const auto upload_id = parse_first_xml_tag(init->body, "UploadId");
  ASSERT_TRUE(upload_id.has_value()) << init->body;
  // Ends the multipart upload begun above, so none stays open in the shared bucket.
  auto abort = execute_signed_request(config, "DELETE", path, {{"uploadId", *upload_id}}, {}, std::nullopt);
  EXPECT_TRUE(abort) << abort.error().body;

  auto del = execute_signed_request(config, "DELETE", s3_object_path(key + ".copy"), {}, {}, std::nullopt);
  EXPECT_TRUE(del);
  auto gone = execute_signed_request(config, "HEAD", s3_object_path(key + ".copy"), {}, {}, std::nullopt);
  ASSERT_FALSE(gone);
  // An answer with an error status is kept apart from a transport failure, so callers can tell a
  // missing object from an unreachable server.
  EXPECT_EQ(gone.error().kind, RequestError::Kind::kStatus);
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(gone.error().body, "");
  take_log();
}

TEST_F(BridgeBed, AgentTimeOutsAndConnectionPool) {
  const S3Config config = parse_s3_config(config_for("media")).value();
  put("slow.txt", "zzz");
  // The stall of 5 seconds far exceeds the 300 millisecond read limit set below, so the client
  // gives up first. The rule matches GET alone and leaves the HEAD requests of the pool check
  // untouched.
  ASSERT_TRUE(g_bed->add_fault({.method = "GET", .path = "slow", .action = FaultAction::kStall,
                                .seconds = 5}));
  common::HttpClientOptions quick_options = storage_agent_options();
  quick_options.connect_timeout = std::chrono::milliseconds(2000);
  quick_options.read_timeout = quick_options.write_timeout = std::chrono::milliseconds(300);
  auto quick = common::HttpClient::create(quick_options).value();
  auto stalled = execute_signed_request(config, "GET", "/slow.txt", {}, {}, std::nullopt, {}, &quick);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, RequestError::Kind::kTransport);
  EXPECT_NE(stalled.error().message.find("timed out"), std::string::npos) << stalled.error().message;

  S3Config closed = config;
  // Nothing is expected to listen on port 1, so the connection fails at once instead of running
  // into the time-out.
  closed.domain = "s3.localhost:1";
  auto refused = execute_signed_request(closed, "HEAD", "/x", {}, {}, std::nullopt, {}, &quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RequestError::Kind::kTransport);
  EXPECT_FALSE(refused.error().message.empty());

  common::HttpClientOptions pooled_options = storage_agent_options();
  // Only a guard: what counts here is the pool, however slowly a busy machine answers.
  pooled_options.connect_timeout = pooled_options.read_timeout = pooled_options.write_timeout =
      test_support::kWaitGuard;
  // Six requests may open up to six connections at a time, but no more than three may be kept
  // afterwards.
  pooled_options.max_idle_per_host = 3;
  auto pooled = common::HttpClient::create(pooled_options).value();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (execute_signed_request(config, "HEAD", "/slow.txt", {}, {}, std::nullopt, {}, &pooled)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(pooled.idle_count(), 3u);
  // The lower bound matters as well: a pool that closed all its connections would pass the check
  // above. Both counts are taken after the join, when no request is still running.
  EXPECT_GE(pooled.idle_count(), 1u);
  (void)g_bed->clear_faults();
  take_log();
}

TEST_F(BridgeBed, ProxiesComeFromTheLockedEnvironment) {
  const S3Config config = parse_s3_config(config_for("media")).value();
  // Clears both spellings of each variable, so the machine's own proxy settings cannot decide a
  // case.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env_.set(name, std::nullopt);
  }
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    bool direct;
  };
  // The proxy address leads nowhere, so the outcome shows the route: success means a direct
  // connection, failure means the proxy was tried. NO_PROXY names the parent domain and must also
  // cover the bucket's host below it, such as media.s3.localhost.
  const Case cases[] = {
      {{}, true},
      {{{"HTTPS_PROXY", "http://127.0.0.1:1"}}, false},
      {{{"ALL_PROXY", "http://127.0.0.1:1"}}, false},
      {{{"https_proxy", "http://127.0.0.1:1"}, {"NO_PROXY", "s3.localhost"}}, true},
      {{{"http_proxy", "http://127.0.0.1:1"}}, true},  // not for https
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that one case's variables do not reach the next; an ALL_PROXY
    // left over from the third case would break the last one.
    test::ScopedEnv vars;
    for (const auto& [k, v] : c.vars) vars.set(k, v);
    // Created after the variables are set, because the proxy choice is made here, and anew for
    // each case so that no connection from an earlier one is reused.
    auto fresh = common::HttpClient::create(storage_agent_options()).value();
    auto answer = execute_signed_request(config, "GET", "/", {{"list-type", "2"}, {"max-keys", "1"}}, {},
                                         std::nullopt, {}, &fresh);
    EXPECT_EQ(answer.has_value(), c.direct) << (c.vars.empty() ? "none" : c.vars[0].first)
                                            << (answer ? "" : answer.error().message);
  }
  take_log();
}

TEST_F(BridgeBed, CallableFromPlainC) {
  const std::string base = folder("c");
  put(base + "/docs/a.txt", "hello");
  put(base + "/docs/sub/b.txt", "b");
  common::ProcessSpec spec;
  spec.argv = {TOLVO_BRIDGE_C_CLIENT, base + "/docs/a.txt", base + "/docs", base + "/docs/missing.txt"};
  // The child is a separate process with its own cache, so it is given the CA file, the
  // configuration and a folder explicitly.
  spec.env = test::child_environment(g_bed->ca_file(), config_for("media"), dir_.path());
  auto run = common::run_and_capture(spec, {.timeout = test_support::kWaitGuard});
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_TRUE(run->status.success()) << run->err;

  std::vector<std::pair<std::string, Json>> lines;
  std::istringstream in(run->out);
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find(' ');
    // Each line is a word, a space and a payload. The payload is parsed as JSON except after
    // "progress", where it is plain text and is wrapped as a JSON string to fit the same list.
    lines.emplace_back(line.substr(0, sp), line.substr(0, sp) == "progress"
                                               ? Json(line.substr(sp + 1))
                                               : common::parse_json(line.substr(sp + 1)).value());
  }
  // Fatal, because the checks below index the lines by position.
  ASSERT_EQ(lines.size(), 11u) << run->out;
  EXPECT_EQ(lines[0].second["result"]["id"], "root");
  EXPECT_EQ(lines[1].second["result"]["size"], 5);                     // stat of the file
  EXPECT_EQ(lines[2].second, (Json{{"ok", true}, {"result", Json::array()}}));  // list of a file
  EXPECT_EQ(lines[3].second["result"]["is_directory"], true);         // stat of the folder
  ASSERT_EQ(lines[4].second["result"].size(), 2u);                    // list of the folder
  // The folder precedes the file although "a.txt" sorts before "sub", the same order
  // ListingFollowsPagesAndOrdersTheChildren expects.
  EXPECT_EQ(lines[4].second["result"][0]["name"], "sub");
  EXPECT_EQ(lines[4].second["result"][1]["name"], "a.txt");
  EXPECT_EQ(lines[5].second["message"], "item not found: " + base + "/docs/missing.txt");
  EXPECT_EQ(lines[5].second["not_found"], true);
  EXPECT_EQ(lines[7].second["result"]["id"], "tolvo_ZDpkb2Nz");
  EXPECT_EQ(lines[8].second["message"], "path cannot be null");
  // For an error other than a missing item the key is left out altogether, not set to false.
  EXPECT_FALSE(lines[8].second.contains("not_found"));
  EXPECT_EQ(lines[9].second["ok"], false);
  EXPECT_EQ(lines[10].second, Json("0"));
  take_log();
}

}  // namespace
}  // namespace tolvo::bridge
