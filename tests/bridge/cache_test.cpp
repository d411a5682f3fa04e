// The SQLite metadata cache and the cache of downloaded copies, on real
// database files in private folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "bridge/src/cache/hydrated_cache.h"
#include "bridge/src/cache/metadata_store.h"
#include "common/hashing.h"
#include "tests/bridge/bridge_test_util.h"
#include "tests/support/result_matchers.h"

namespace tolvo::bridge {
namespace {

using common::Code;
using namespace cache;
using namespace items;

namespace fs = std::filesystem;
using test_support::ErrorIs;
using test_support::IsOk;
using test_support::IsOkAndHolds;

// Runs the metadata store and the cache of downloaded copies on a real SQLite file below a scratch
// folder. The fixture points the group container variable at that folder, opens the database
// there, and offers short ways to find or plant a copy. Times go into the store as plain numbers,
// so limits and eviction order are tested without waiting. Tests about the database file itself
// first drop the fixture's connection and then open their own.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the open below, which takes no path and finds its file through this
    // variable.
    env_.set("TOLVO_FILEPROVIDER_GROUP_CONTAINER", (dir_ / "group").string());
    auto db = open_cache_db_best_effort();
    // A fatal failure in SetUp makes gtest skip the test body, so db() is not reached with an
    // empty optional.
    ASSERT_TRUE(db.has_value());
    db_.emplace(std::move(*db));
  }
  // Dereferences without a check, so a test that has called db_.reset() must use its own
  // connection from then on.
  Database& db() { return *db_; }
  fs::path hydrated(const std::string& key) { return hydrated_path_for_key(key).value(); }
  // Writes the bytes before the row, because the recorder is given a path and no size. A fatal
  // failure in here ends only this helper; the calling test runs on.
  void put_copy(const std::string& key, const std::string& bytes, std::optional<std::string> etag,
                std::int64_t modified, std::int64_t accessed) {
    test::write_text(hydrated(key), bytes);
    ASSERT_TRUE(record_hydrated_copy(db(), key, hydrated(key), etag, modified, accessed));
  }

  // Members are destroyed in reverse order: the connection closes first, then the environment
  // object goes, and the folder object goes last.
  test::ScratchDir dir_;
  test::ScopedEnv env_;
  // Optional so that a test can close the connection with reset() before it touches the files.
  std::optional<Database> db_;
};

TEST(Freshness, SignedAgeAgainstLimit) {
  struct Case {
    std::int64_t refreshed, now;
    std::uint64_t ttl;
    bool fresh;
  };
  // The limit is inclusive: 80 seen at 100 is 20 old and fresh under 20, while 79 is 21 old and
  // stale. A time in the future (500 at 100) gives a negative age and is fresh even under 0. From
  // INT64_MIN to 100 the age does not fit a signed 64-bit number and counts as stale under the
  // largest limit; from 0 to INT64_MAX it just fits.
  const Case cases[] = {
      {100, 100, 0, true},  {99, 100, 0, false},   {80, 100, 20, true},
      {79, 100, 20, false}, {500, 100, 0, true},   {INT64_MIN, 100, UINT64_MAX, false},
      {0, INT64_MAX, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.refreshed) + " " + std::to_string(c.now));
    EXPECT_EQ(is_fresh(c.refreshed, c.now, c.ttl), c.fresh);
  }
}

TEST_F(CacheTest, ItemRowsRoundTripWithinTheirLimit) {
  ItemMeta file = build_item("docs/a.txt", 5, false, "e1", 1700000000);
  file.content_type = "text/plain";  // not stored
  ASSERT_TRUE(upsert_item(db(), file, 1000));
  // Refreshed at 1000 and read at 1010, so the age of 10 is within 20. The read at 1021 below is
  // one second too old.
  auto got = get_cached_item(db(), "docs/a.txt", 20, 1010);
  ASSERT_TRUE(got);
  // The store drops the content type, so it is cleared here to let the whole-struct comparison
  // hold for the other fields.
  file.content_type.reset();
  EXPECT_EQ(*got, file);
  EXPECT_FALSE(get_cached_item(db(), "docs/a.txt", 20, 1021));
  EXPECT_FALSE(get_cached_item(db(), "docs/missing", 20, 1000));

  // A key without a slash belongs to the root, and an absent tag has to come back absent, not as
  // an empty string.
  ASSERT_TRUE(upsert_item(db(), build_item("top", 0, true, std::nullopt, 7), 1000));
  auto top = get_cached_item(db(), "top", 0, 1000);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->parent_id, "root");
  EXPECT_TRUE(top->is_directory);
  EXPECT_FALSE(top->etag.has_value());

  ASSERT_TRUE(remove_item_from_cache(db(), "top"));
  EXPECT_FALSE(get_cached_item(db(), "top", 20, 1000));
}

TEST_F(CacheTest, ListingsAreReplacedWholeAndServedInCacheOrder) {
  // No value means the folder was never listed, which callers must be able to tell from a listing
  // known to be empty.
  EXPECT_FALSE(get_cached_children(db(), "f", 20, 1000));  // never listed
  std::vector<ItemMeta> first = {build_item("f/old.txt", 1, false, "o", 1)};
  ASSERT_TRUE(replace_cached_children(db(), "f", first, 1000));
  std::vector<ItemMeta> second = {build_item("f/zeta", 0, true, std::nullopt, 2),
                                  build_item("f/b.txt", 2, false, "b", 3),
                                  build_item("f/Alpha", 0, true, std::nullopt, 4),
                                  build_item("f/A.txt", 1, false, std::nullopt, 5)};
  // The second listing does not name old.txt, so that row has to disappear and not be merged with
  // the new ones.
  ASSERT_TRUE(replace_cached_children(db(), "f", second, 1005));
  auto listed = get_cached_children(db(), "f", 20, 1010);
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& i : *listed) names.push_back(i.name);
  // Folders come before files, with names ascending inside each group. The rows went in as zeta,
  // b.txt, Alpha, A.txt, so insertion order would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "A.txt", "b.txt"}));
  EXPECT_EQ((*listed)[3].parent_id, "tolvo_ZDpm");
  EXPECT_EQ((*listed)[3].etag, "b");

  // An empty listing is remembered with its own refresh time: it is served at age 0 under a limit
  // of 0 and is stale one second later.
  ASSERT_TRUE(replace_cached_children(db(), "empty", {}, 1000));
  auto empty = get_cached_children(db(), "empty", 0, 1000);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(get_cached_children(db(), "empty", 0, 1001));

  // Takes the path of the child and drops the listing of its folder. At 1010 that listing is only
  // 5 old, so its absence comes from the call and not from age.
  ASSERT_TRUE(invalidate_parent_dir(db(), "f/b.txt"));
  EXPECT_FALSE(get_cached_children(db(), "f", 20, 1010));
}

TEST_F(CacheTest, FailedRefreshLeavesThePreviousListing) {
  ASSERT_TRUE(replace_cached_children(db(), "f", {build_item("f/keep.txt", 1, false, "k", 1)}, 1000));
  // A trigger makes the second row of the next refresh fail half-way.
  ASSERT_TRUE(db().exec(
      "CREATE TRIGGER poison BEFORE INSERT ON items WHEN NEW.name = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned'); END;"));
  // By the time the trigger aborts on the second row, the old listing has been replaced in part.
  // Only a rollback of the whole refresh can bring keep.txt back and take new.txt away.
  auto st = replace_cached_children(
      db(), "f", {build_item("f/new.txt", 1, false, "n", 1), build_item("f/poison", 1, false, "p", 1)}, 2000);
  EXPECT_FALSE(st);
  auto listed = get_cached_children(db(), "f", 20, 1010);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "keep.txt");
  // The connection is usable afterwards (no transaction left open).
  EXPECT_TRUE(upsert_item(db(), build_item("x", 0, false, std::nullopt, 0), 1));
}

TEST_F(CacheTest, UnusableDatabaseFiles) {
  // Closes the connection first, so that no open handle still refers to the files removed below.
  db_.reset();
  const fs::path file = dir_ / "group" / "cache" / "metadata.sqlite";
  fs::remove(file);
  // The side files go too, so SQLite finds only the garbage and no log of the earlier database.
  fs::remove(file.string() + "-wal");
  fs::remove(file.string() + "-shm");
  // Two pages' worth of one letter lacks the SQLite file header, so this cannot be read as a
  // database.
  test::write_text(file, std::string(8192, 'G'));
  EXPECT_FALSE(open_cache_db_best_effort().has_value());

  // A name that SQLite would read as a URI is never one here: paths are absolute.
  EXPECT_FALSE(open_cache_db_at("file:relative.sqlite"));
  // Checks the working directory: the name has to be refused before a file is created.
  EXPECT_FALSE(fs::exists("relative.sqlite"));

  // With the garbage gone the same call works again, so an earlier failure must not be remembered.
  fs::remove(file);
  auto fresh = open_cache_db_best_effort();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(upsert_item(*fresh, build_item("a", 1, false, std::nullopt, 1), 1));
}

// Gives 0 when stat fails, which the callers read as "no such file".
std::uint64_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Each call opens and closes its own connection; the log survives those
// closes, and a file deleted or replaced under the name is followed.
TEST_F(CacheTest, CallsKeepTheLogAndFollowTheFileAtTheName) {
  db_.reset();
  const fs::path file = dir_ / "group" / "cache" / "metadata.sqlite";
  const fs::path wal = file.string() + "-wal";
  // Opens a connection for one body and closes it on return, as one bridge call would. The fatal
  // assertion leaves only the lambda, so the test itself goes on.
  auto call = [](const std::function<void(Database&)>& body) {
    auto db = open_cache_db_best_effort();
    ASSERT_TRUE(db.has_value());
    body(*db);
  };
  // Rows here are written at time 1 and read at time 1, so a false answer means the row is missing
  // and never that it is stale.
  auto has = [](Database& db, const char* path) { return get_cached_item(db, path, 20, 1).has_value(); };

  call([](Database& db) { ASSERT_THAT(upsert_item(db, build_item("a", 1, false, "e", 1), 1), IsOk()); });
  // Taken after the connection has closed. SQLite normally deletes the log when the last
  // connection closes, so a nonzero inode shows it was kept.
  const std::uint64_t wal_inode = inode_of(wal);
  ASSERT_NE(wal_inode, 0u) << "the log went with the call's connection";
  for (int i = 0; i < 3; ++i) {
    call([&](Database& db) {
      EXPECT_TRUE(has(db, "a"));
      ASSERT_THAT(upsert_item(db, build_item("n" + std::to_string(i), 1, false, "e", 1), 1), IsOk());
    });
  }
  // The same inode after three more open and close rounds means the log was kept, not deleted and
  // made anew.
  EXPECT_EQ(inode_of(wal), wal_inode);
  call([&](Database& db) {
    for (const char* p : {"a", "n0", "n1", "n2"}) EXPECT_TRUE(has(db, p)) << p;
  });

  // Deleted alone, its log left behind: the next call starts a new file with
  // the whole schema, and nothing of the old one comes back.
  ASSERT_TRUE(fs::remove(file));
  call([&](Database& db) {
    // The version is stamped in the new file as well, so setting up the schema must not be skipped
    // for a path that was opened before.
    EXPECT_THAT(db.user_version(), IsOkAndHolds(kSchemaVersion));
    EXPECT_FALSE(has(db, "a"));
    ASSERT_THAT(upsert_item(db, build_item("b", 1, false, "e", 1), 1), IsOk());
  });
  // Reads through a second connection, so the row must have reached the files and not just the
  // first connection.
  call([&](Database& db) { EXPECT_TRUE(has(db, "b")); });

  // Replaced by another cache file: its rows are served, and what is written
  // next is kept with them.
  const fs::path other = dir_ / "other.sqlite";
  {
    auto db = open_cache_db_at(other);
    ASSERT_THAT(db, IsOk());
    ASSERT_THAT(upsert_item(*db, build_item("c", 1, false, "e", 1), 1), IsOk());
  }
  // Only the main file is renamed. Row c must therefore already be in it when the scope above
  // closes, and not only in a log under the other name.
  fs::rename(other, file);
  call([&](Database& db) {
    EXPECT_TRUE(has(db, "c"));
    EXPECT_FALSE(has(db, "b"));
    ASSERT_THAT(upsert_item(db, build_item("d", 1, false, "e", 1), 1), IsOk());
  });
  // A fresh connection has to find both the row that came with the file and the one written after
  // the swap.
  call([&](Database& db) {
    EXPECT_TRUE(has(db, "c"));
    EXPECT_TRUE(has(db, "d"));
  });
}

TEST_F(CacheTest, TransactionsRollBackUnlessCommitted) {
  ItemMeta a = build_item("a", 1, false, std::nullopt, 1);
  {
    auto tx = Transaction::begin(db());
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(upsert_item(db(), a, 1), IsOk());
    // Going out of scope here, as an early return would.
  }
  // The row was written but its transaction was never committed, so the destructor must have
  // rolled it back.
  EXPECT_FALSE(get_cached_item(db(), "a", 20, 1).has_value());
  {
    auto tx = Transaction::begin(db());
    ASSERT_THAT(tx, IsOk());
    ASSERT_THAT(upsert_item(db(), a, 1), IsOk());
    EXPECT_THAT(tx->commit(), IsOk());
    // A transaction can be committed once; the second try is an error and leaves the committed row
    // in place.
    EXPECT_THAT(tx->commit(), ErrorIs(Code::kFailedPrecondition));
  }
  EXPECT_TRUE(get_cached_item(db(), "a", 20, 1).has_value());
  // Only one transaction at a time: a second begin fails and leaves the first.
  auto outer = Transaction::begin(db());
  ASSERT_THAT(outer, IsOk());
  // SQLite does not nest transactions on one connection. The refused begin must not roll back the
  // outer one, which still commits on the next line.
  EXPECT_THAT(Transaction::begin(db()), ErrorIs(Code::kUnavailable));
  EXPECT_THAT(outer->commit(), IsOk());
}

TEST_F(CacheTest, SchemaVersionIsStampedAndANewerFileLeftAlone) {
  EXPECT_THAT(db().user_version(), IsOkAndHolds(kSchemaVersion));
  ASSERT_THAT(upsert_item(db(), build_item("kept", 1, false, std::nullopt, 1), 1), IsOk());
  db_.reset();
  const fs::path file = dir_ / "group" / "cache" / "metadata.sqlite";

  // A file from before the version was kept: its rows stay, it gets stamped.
  {
    // The plain open does not apply the version check of open_cache_db_at, so the test can set and
    // read any version through it.
    auto raw = Database::open(file);
    ASSERT_THAT(raw, IsOk());
    // Zero is what SQLite reports for a file that was never given a version.
    ASSERT_THAT(raw->set_user_version(0), IsOk());
  }
  {
    auto stamped = open_cache_db_at(file);
    ASSERT_THAT(stamped, IsOk());
    EXPECT_THAT(stamped->user_version(), IsOkAndHolds(kSchemaVersion));
    EXPECT_TRUE(get_cached_item(*stamped, "kept", 20, 1).has_value());
    ASSERT_THAT(stamped->set_user_version(kSchemaVersion + 1), IsOk());
  }

  // A newer bridge's file is refused untouched: no cache, same version.
  EXPECT_THAT(open_cache_db_at(file), ErrorIs(Code::kFailedPrecondition, ::testing::HasSubstr("newer")));
  // The best-effort form turns the same refusal into an empty optional, so its caller goes on
  // without a cache.
  EXPECT_FALSE(open_cache_db_best_effort().has_value());
  auto raw = Database::open(file);
  ASSERT_THAT(raw, IsOk());
  EXPECT_THAT(raw->user_version(), IsOkAndHolds(kSchemaVersion + 1));
}

TEST(HydratedFileName, DigestAndExtension) {
  struct Case {
    const char* key;
    const char* suffix;
  };
  // The extension starts at the last dot of the last path part, and a dot that opens the name does
  // not count, so .profile has none but ..x gives .x. Only letters and digits are kept, at most 12
  // of them: v-1_2 becomes v12. If nothing is left, the dot goes too.
  const Case cases[] = {
      {"photos/Summer.JPEG", ".JPEG"}, {"notes/readme", ""},       {"a/.profile", ""},
      {"x.tar.gz", ".gz"},             {"f.abcdefghijklmno", ".abcdefghijkl"},
      {"data.v-1_2", ".v12"},          {"trailing.", ""},          {"a.b/c", ""},
      {"..x", ".x"},                   {"z.-_", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The digest covers the full key, so files with the same name in different folders get
    // different names.
    EXPECT_EQ(hydrated_file_name(c.key), common::sha256_hex(c.key) + c.suffix);
  }
}

TEST(HydratedMatch, TagOrSizeAndTime) {
  const ItemMeta tagged = build_item("k", 10, false, "T", 100);
  const ItemMeta untagged = build_item("k", 10, false, std::nullopt, 100);
  struct Case {
    HydratedEntry entry;
    const ItemMeta* item;
    bool matches;
  };
  // When the item has a tag, the tag alone decides, and a copy without one does not match even at
  // equal size and time. Without a tag on the item, size and time must both agree and the copy's
  // own tag is ignored.
  const Case cases[] = {
      {{99, "T", 1}, &tagged, true},            // same tag, other size and time
      {{10, std::nullopt, 100}, &tagged, false},
      {{10, "U", 100}, &tagged, false},
      {{10, "whatever", 100}, &untagged, true},
      {{11, std::nullopt, 100}, &untagged, false},
      {{10, std::nullopt, 101}, &untagged, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(hydrated_copy_matches(cases[i].entry, *cases[i].item), cases[i].matches);
  }
  // Size and time agree here, so only the folder flag can make the match fail.
  const ItemMeta folder = build_item("k", 10, true, std::nullopt, 100);
  EXPECT_FALSE(hydrated_copy_matches({10, std::nullopt, 100}, folder));
}

TEST_F(CacheTest, EvictionLeastRecentlyUsedFirstSparingOne) {
  // The last argument is the access time. The sizes add up to 60 + 50 + 30 = 140, and the spared
  // copy is the oldest, so plain age order would take it first.
  put_copy("first", std::string(60, 'a'), std::nullopt, 1, 10);
  put_copy("second", std::string(50, 'b'), std::nullopt, 1, 20);
  put_copy("spared", std::string(30, 'c'), std::nullopt, 1, 5);
  ASSERT_TRUE(evict_hydrated_cache_if_needed(db(), 0, "spared"));  // 0: no limit
  // Over by 40: the spared copy is skipped, "first" goes, and 80 is within 100, so "second" stays.
  ASSERT_TRUE(evict_hydrated_cache_if_needed(db(), 100, "spared"));
  EXPECT_FALSE(get_hydrated_entry(db(), "first").value().has_value());
  EXPECT_FALSE(fs::exists(hydrated("first")));
  EXPECT_TRUE(get_hydrated_entry(db(), "second").value().has_value());
  EXPECT_TRUE(get_hydrated_entry(db(), "spared").value().has_value());

  // Equal access times go in ascending key order; the spared copy stays even
  // when it alone is over the limit.
  put_copy("b-tie", std::string(10, 'x'), std::nullopt, 1, 30);
  put_copy("a-tie", std::string(10, 'y'), std::nullopt, 1, 30);
  // The total is now 50 + 30 + 10 + 10 = 100. Dropping "second" leaves 50, dropping a-tie leaves
  // 40, and eviction stops there with b-tie still present.
  ASSERT_TRUE(evict_hydrated_cache_if_needed(db(), 45, "spared"));
  EXPECT_FALSE(get_hydrated_entry(db(), "second").value().has_value());
  EXPECT_FALSE(get_hydrated_entry(db(), "a-tie").value().has_value());
  EXPECT_TRUE(get_hydrated_entry(db(), "b-tie").value().has_value());
  ASSERT_TRUE(evict_hydrated_cache_if_needed(db(), 1, "spared"));
  EXPECT_TRUE(get_hydrated_entry(db(), "spared").value().has_value());
  EXPECT_FALSE(get_hydrated_entry(db(), "b-tie").value().has_value());
}

TEST_F(CacheTest, ServingCopiesAndLocalState) {
  put_copy("docs/a.txt", "hello", "E", 100, 1);
  ItemMeta item = build_item("docs/a.txt", 5, false, "E", 100);

  const fs::path out = dir_ / "out" / "sub" / "a.txt";
  // The folders out/sub do not exist yet, so the copy has to create them.
  EXPECT_TRUE(copy_hydrated_cache_to_local(db(), "docs/a.txt", out, &item, 50).value());
  EXPECT_EQ(common::read_file(out).value(), "hello");
  ItemMeta changed = item;
  changed.etag = "F";
  // A copy with another tag is a plain false and not an error, and it is not deleted: the state
  // check below still finds it for tag E.
  EXPECT_FALSE(copy_hydrated_cache_to_local(db(), "docs/a.txt", out, &changed).value());
  EXPECT_FALSE(copy_hydrated_cache_to_local(db(), "docs/none", out, nullptr).value());

  apply_local_runtime_state(item, &db());
  EXPECT_TRUE(item.is_cached_locally);
  EXPECT_FALSE(item.keep_downloaded);
  apply_local_runtime_state(changed, &db());
  EXPECT_FALSE(changed.is_cached_locally);

  // A local file under "File Provider Storage" counts even without a copy.
  ItemMeta local = build_item("docs/local.bin", 1, false, std::nullopt, 1);
  test::write_text(dir_ / "group" / "File Provider Storage" / "docs" / "local.bin", "x");
  // Works without a database: the file in the storage folder is enough.
  apply_local_runtime_state(local, nullptr);
  EXPECT_TRUE(local.is_cached_locally);
  ItemMeta folder = build_item("docs", 0, true, std::nullopt, 1);
  // Set beforehand to show that the call clears the flag for folders and does not merely leave it
  // alone.
  folder.is_cached_locally = true;
  apply_local_runtime_state(folder, &db());
  EXPECT_FALSE(folder.is_cached_locally);

  // A copy deleted by hand is not reported and its row goes at that moment.
  fs::remove(hydrated("docs/a.txt"));
  ItemMeta again = build_item("docs/a.txt", 5, false, "E", 100);
  // Asking for the state also repairs it: the row whose file is gone is removed during this call.
  apply_local_runtime_state(again, &db());
  EXPECT_FALSE(again.is_cached_locally);
  EXPECT_FALSE(get_hydrated_entry(db(), "docs/a.txt").value().has_value());
}

TEST_F(CacheTest, MovedObjectsTakeTheirCopyAlong) {
  put_copy("old/name.txt", "data", "E", 1, 1);
  put_copy("taken.txt", "other", "T", 1, 1);
  // Both the file and its row move, which is why the copy can be served under the new key
  // afterwards.
  move_item_runtime_state(&db(), "old/name.txt", "new/name.txt", 0);
  EXPECT_FALSE(fs::exists(hydrated("old/name.txt")));
  EXPECT_EQ(common::read_file(hydrated("new/name.txt")).value(), "data");
  ItemMeta moved = build_item("new/name.txt", 4, false, "E", 1);
  EXPECT_TRUE(copy_hydrated_cache_to_local(db(), "new/name.txt", dir_ / "x", &moved).value());

  // Onto a key that already has a row: the rename of the row is refused.
  put_copy("src.txt", "s", "S", 1, 1);
  move_item_runtime_state(&db(), "src.txt", "taken.txt", 0);
  // The source row has to survive the refused rename.
  EXPECT_TRUE(get_hydrated_entry(db(), "src.txt").value().has_value());
}

}  // namespace
}  // namespace tolvo::bridge
