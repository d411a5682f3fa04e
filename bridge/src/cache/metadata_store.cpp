#include "bridge/src/cache/metadata_store.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "bridge/src/config/container_paths.h"
#include "bridge/src/items/item_path.h"

namespace tolvo::bridge::cache {
namespace {

namespace fs = std::filesystem;

constexpr char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS items ("
    " path TEXT PRIMARY KEY, id TEXT NOT NULL, parent_path TEXT NOT NULL, name TEXT NOT NULL,"
    " size INTEGER NOT NULL, is_directory INTEGER NOT NULL, etag TEXT,"
    " modified_time INTEGER NOT NULL, refreshed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_items_parent_path ON items(parent_path);"
    "CREATE TABLE IF NOT EXISTS dir_refresh (path TEXT PRIMARY KEY, refreshed_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS hydrated_items ("
    " path TEXT PRIMARY KEY, size INTEGER NOT NULL, etag TEXT, modified_time INTEGER NOT NULL,"
    " last_accessed INTEGER NOT NULL);";

constexpr char kUpsertItem[] =
    "INSERT INTO items(path, id, parent_path, name, size, is_directory, etag, modified_time, "
    "refreshed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(path) DO UPDATE SET "
    "id = excluded.id, parent_path = excluded.parent_path, name = excluded.name, "
    "size = excluded.size, is_directory = excluded.is_directory, etag = excluded.etag, "
    "modified_time = excluded.modified_time, refreshed_at = excluded.refreshed_at";
constexpr char kItemLookup[] =
    "SELECT id, name, size, is_directory, etag, modified_time, refreshed_at FROM items "
    "WHERE path = ?1";
constexpr char kListingFreshness[] = "SELECT refreshed_at FROM dir_refresh WHERE path = ?1";
constexpr char kCachedListing[] =
    "SELECT path, id, name, size, is_directory, etag, modified_time FROM items "
    "WHERE parent_path = ?1 ORDER BY is_directory DESC, name COLLATE NOCASE ASC";
constexpr char kClearListing[] = "DELETE FROM items WHERE parent_path = ?1";
constexpr char kMarkListing[] =
    "INSERT INTO dir_refresh(path, refreshed_at) VALUES (?1, ?2) ON CONFLICT(path) DO UPDATE SET "
    "refreshed_at = excluded.refreshed_at";
constexpr char kForgetItem[] = "DELETE FROM items WHERE path = ?1";
constexpr char kForgetListing[] = "DELETE FROM dir_refresh WHERE path = ?1";

// The six item columns id, name, size, is_directory, etag, modified_time of a
// row, starting at column `first`.
items::ItemMeta item_from_columns(const Statement& row, int first) {
  items::ItemMeta item;
  item.id = row.column_text(first);
  item.name = row.column_text(first + 1);
  item.size = from_db(row.column_int(first + 2));
  item.is_directory = row.column_int(first + 3) != 0;
  item.etag = row.column_optional_text(first + 4);
  item.modified_time = from_db(row.column_int(first + 5));
  return item;
}

// Runs the item upsert once for `item`, listed under `parent`.
[[nodiscard]] common::Status upsert_row(Statement& upsert, const items::ItemMeta& item, std::string_view parent,
                                        std::int64_t refreshed_at) {
  upsert.bind(1, std::string_view(item.path))
      .bind(2, std::string_view(item.id))
      .bind(3, parent)
      .bind(4, std::string_view(item.name))
      .bind(5, as_db(item.size))
      .bind(6, std::int64_t{item.is_directory ? 1 : 0})
      .bind(7, item.etag)
      .bind(8, as_db(item.modified_time))
      .bind(9, refreshed_at);
  return upsert.run();
}

[[nodiscard]] common::Status write_item(Database& db, const items::ItemMeta& item, std::string_view parent,
                                        std::int64_t refreshed_at) {
  auto stmt = db.prepare(kUpsertItem);
  if (!stmt) return std::unexpected(stmt.error());
  return upsert_row(*stmt, item, parent, refreshed_at);
}

[[nodiscard]] common::Status write_children(Database& db, std::string_view folder,
                                            const std::vector<items::ItemMeta>& children, std::int64_t now) {
  auto clear = db.prepare(kClearListing);
  if (!clear) return std::unexpected(clear.error());
  if (auto st = clear->bind(1, folder).run(); !st) return st;
  // One prepared upsert, reset per row: a listing can hold many thousands.
  auto upsert = db.prepare(kUpsertItem);
  if (!upsert) return std::unexpected(upsert.error());
  for (const auto& item : children) {
    upsert->reset();
    if (auto st = upsert_row(*upsert, item, folder, now); !st) return st;
  }
  auto mark = db.prepare(kMarkListing);
  if (!mark) return std::unexpected(mark.error());
  return mark->bind(1, folder).bind(2, now).run();
}

// SQLite folds the write-ahead log into the database, syncs it and deletes it
// when the last connection to a file closes, and the next open builds it
// again: several syncs for every call, each of which opens its own
// connection. One idle connection kept for the process makes sure a call's
// close is never the last. It belongs to the file it was opened on (device
// and inode, which the open connection keeps from being reused); once the
// name leads elsewhere it is let go and the next call starts afresh.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> file_identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

struct CacheAnchor {
  std::mutex mu;
  fs::path file;
  std::optional<FileIdentity> identity;
  std::optional<Database> idle;  // never used for statements, only held
};

CacheAnchor& cache_anchor() {
  static auto* anchor = new CacheAnchor();  // never destroyed: calls may still run while the process exits
  return *anchor;
}

}  // namespace

common::Result<Database> open_cache_db_at(const std::filesystem::path& file) {
  auto db = Database::open(file);
  if (!db) return db;
  auto version = db->user_version();
  if (!version) return std::unexpected(version.error());
  // A file from a newer bridge may mean its rows differently: leave it alone.
  if (*version > kSchemaVersion) {
    return core::general(common::Code::kFailedPrecondition, "cache schema version " + std::to_string(*version) +
                                                                " is newer than " + std::to_string(kSchemaVersion));
  }
  if (auto st = db->exec(kSchema); !st) return std::unexpected(st.error());
  // Files from before the version was kept hold this same schema.
  if (*version < kSchemaVersion) {
    if (auto st = db->set_user_version(kSchemaVersion); !st) return std::unexpected(st.error());
  }
  return db;
}

std::optional<Database> open_cache_db_best_effort() {
  auto root = config::cache_root();
  if (!root) return std::nullopt;
  const fs::path file = *root / "metadata.sqlite";
  CacheAnchor& anchor = cache_anchor();
  // Opens are serialised so that no connection can reach a new file at the
  // name before the old file's log is out of the way.
  std::lock_guard<std::mutex> lock(anchor.mu);
  if (anchor.idle) {
    if (anchor.file != file) {
      anchor.idle.reset();  // another container; closing tidies its log as usual
    } else if (file_identity(file) != anchor.identity) {
      // Deleted or replaced: SQLite leaves a moved file's log and index at the
      // name, and would replay that log into whatever file is there now.
      anchor.idle.reset();
      std::error_code ec;
      fs::remove(fs::path(file.string() + "-wal"), ec);
      fs::remove(fs::path(file.string() + "-shm"), ec);
    }
  }
  auto db = open_cache_db_at(file);
  if (!db) return std::nullopt;
  if (!anchor.idle) {
    auto idle = open_cache_db_at(file);
    auto identity = file_identity(file);
    if (idle && identity) {
      anchor.idle.emplace(std::move(*idle));
      anchor.file = file;
      anchor.identity = identity;
    }
  }
  return std::move(*db);
}

bool is_fresh(std::int64_t refreshed_at, std::int64_t now, std::uint64_t ttl) noexcept {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, refreshed_at, &age)) return false;
  return age <= 0 || static_cast<std::uint64_t>(age) <= ttl;
}

common::Status upsert_item(Database& db, const items::ItemMeta& item, std::int64_t refreshed_at) {
  return write_item(db, item, items::parent_path(item.path), refreshed_at);
}

std::optional<items::ItemMeta> get_cached_item(Database& db, std::string_view path, std::uint64_t ttl,
                                               std::int64_t now) {
  auto stmt = db.prepare(kItemLookup);
  if (!stmt) return std::nullopt;
  stmt->bind(1, path);
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  if (!is_fresh(stmt->column_int(6), now, ttl)) return std::nullopt;
  items::ItemMeta item = item_from_columns(*stmt, 0);
  item.path = std::string(path);
  item.parent_id = path.empty() ? "root" : items::deterministic_id(items::parent_path(path), true);
  return item;
}

common::Status remove_item_from_cache(Database& db, std::string_view path) {
  auto stmt = db.prepare(kForgetItem);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind(1, path).run();
}

common::Status invalidate_parent_dir(Database& db, std::string_view path) {
  auto stmt = db.prepare(kForgetListing);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind(1, std::string_view(items::parent_path(path))).run();
}

common::Status forget_cached_children(Database& db, std::string_view folder) {
  auto stmt = db.prepare(kForgetListing);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->bind(1, folder).run();
}

std::optional<std::vector<items::ItemMeta>> get_cached_children(Database& db, std::string_view folder,
                                                                std::uint64_t ttl, std::int64_t now) {
  auto fresh = db.prepare(kListingFreshness);
  if (!fresh) return std::nullopt;
  fresh->bind(1, folder);
  auto row = fresh->step();
  if (!row || !*row || !is_fresh(fresh->column_int(0), now, ttl)) return std::nullopt;

  auto stmt = db.prepare(kCachedListing);
  if (!stmt) return std::nullopt;
  stmt->bind(1, folder);
  const std::string parent_id = items::deterministic_id(folder, true);
  std::vector<items::ItemMeta> children;
  while (true) {
    auto next = stmt->step();
    if (!next) return std::nullopt;
    if (!*next) break;
    items::ItemMeta item = item_from_columns(*stmt, 1);
    item.path = stmt->column_text(0);
    item.parent_id = parent_id;
    children.push_back(std::move(item));
  }
  return children;
}

common::Status replace_cached_children(Database& db, std::string_view folder,
                                       const std::vector<items::ItemMeta>& children, std::int64_t now) {
  auto transaction = Transaction::begin(db);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto st = write_children(db, folder, children, now); !st) return st;  // rolled back
  return transaction->commit();
}

}  // namespace tolvo::bridge::cache
