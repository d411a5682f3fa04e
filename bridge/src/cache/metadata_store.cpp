#include "bridge/src/cache/metadata_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "bridge/src/config/container_paths.h"
#include "bridge/src/items/item_path.h"
#include "common/text.h"
#include "common/unique_fd.h"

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

// Several processes share the database (the extension, and here the host and
// the mount), and each keeps one idle connection to it: SQLite folds the
// write-ahead log into the file, syncs it and deletes it when the last
// connection closes, and the next open builds it again, which would cost
// several syncs on every call, each call having a connection of its own.
//
// The log and its index ("-wal", "-shm") live beside the file under names
// made from its name, and SQLite attaches whatever pair is at those names to
// any file it opens there. A user who clears the cache deletes or replaces
// the file while connections hold it; its pair stays at the names (SQLite
// leaves a moved file's pair alone when its last connection closes), and a
// new file there must not take that dead file's log. So:
// - the pair is removed only while it is known to be a dead file's: when no
//   file is at the name, or when another file is there than the one the lock
//   file records as the pair's owner, never because this process's own
//   connection has moved (the names may by then hold the live pair of a file
//   another process made);
// - that removal, the making of the next file and its record happen under an
//   exclusive lock of the lock file; every open holds the lock shared until
//   its connection has attached the pair, so no pair is removed while a
//   connection is being attached to it, and every process ends on the one
//   file at the name with its one pair.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identity_of(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

std::optional<FileIdentity> file_identity(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::optional<FileIdentity> fd_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

struct CacheAnchor {
  std::mutex mu;  // one open at a time in this process
  fs::path file;
  common::UniqueFd lock;         // "metadata.sqlite.lock", opened once
  std::optional<Database> idle;  // never used for statements, only held
};

CacheAnchor& cache_anchor() {
  static auto* anchor = new CacheAnchor();  // never destroyed: calls may still run while the process exits
  return *anchor;
}

// Takes the lock file's flock (LOCK_SH or LOCK_EX). The file is opened again
// when its name has come to lead to another file (the cache folder cleared),
// so that every process locks the same one. False when it cannot be had.
bool take_lock(CacheAnchor& anchor, const fs::path& lock_path, int how) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!anchor.lock.valid()) {
      anchor.lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (!anchor.lock.valid()) return false;
    }
    int rc = 0;
    do {
      rc = ::flock(anchor.lock.get(), how);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    const auto held = fd_identity(anchor.lock.get());
    if (held && held == file_identity(lock_path)) return true;
    anchor.lock.reset();  // closing lets it go
  }
  return false;
}

struct HeldLock {
  CacheAnchor& anchor;
  ~HeldLock() {
    if (anchor.lock.valid()) (void)::flock(anchor.lock.get(), LOCK_UN);
  }
};

// The lock file holds "<device> <inode>" of the database file whose pair is at
// the names.
std::optional<FileIdentity> recorded_owner(int fd) {
  char text[64];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return std::nullopt;
  const std::string_view all(text, static_cast<std::size_t>(n));
  const std::size_t space = all.find(' ');
  const std::size_t end = all.find('\n');
  if (space == std::string_view::npos || end == std::string_view::npos || end < space) return std::nullopt;
  const auto device = common::parse_u64_decimal(all.substr(0, space));
  const auto inode = common::parse_u64_decimal(all.substr(space + 1, end - space - 1));
  if (!device || !inode) return std::nullopt;
  return FileIdentity{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
}

void record_owner(int fd, const FileIdentity& owner) {
  const std::string text = std::to_string(static_cast<std::uint64_t>(owner.device)) + " " +
                           std::to_string(static_cast<std::uint64_t>(owner.inode)) + "\n";
  if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
  }
}

// Opens the file at the name; with `expected`, only when it is that file,
// checked before the first statement attaches the pair at the names.
common::Result<Database> open_checked(const fs::path& file, Database::Missing missing,
                                      const std::optional<FileIdentity>& expected) {
  auto db = Database::open(file, missing);
  if (!db) return db;
  if (expected && (db->file_has_moved() || file_identity(file) != expected)) {
    return core::general(common::Code::kUnavailable, "the cache database changed while it was opened");
  }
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

// Under the lock: the idle connection, on the file just opened.
void keep_idle(CacheAnchor& anchor, const fs::path& file, const FileIdentity& owner) {
  if (anchor.idle) return;
  if (auto idle = open_checked(file, Database::Missing::kFail, owner)) anchor.idle.emplace(std::move(*idle));
}

// The usual way, under the shared lock: the file at the name is the one the
// record names, so the pair at the names is its own.
std::optional<Database> open_as_recorded(CacheAnchor& anchor, const fs::path& file, const fs::path& lock_path) {
  if (!take_lock(anchor, lock_path, LOCK_SH)) return std::nullopt;
  const HeldLock held{anchor};
  const auto owner = recorded_owner(anchor.lock.get());
  if (!owner || file_identity(file) != owner) return std::nullopt;
  auto db = open_checked(file, Database::Missing::kFail, owner);
  if (!db) return std::nullopt;
  keep_idle(anchor, file, *owner);
  return std::move(*db);
}

// Under the exclusive lock: a dead file's pair goes, the file at the name (or
// a new one) is opened and recorded as the pair's owner. A record missing
// altogether (the lock file new) takes the file there with its pair as it is.
std::optional<Database> open_after_reset(CacheAnchor& anchor, const fs::path& file, const fs::path& lock_path) {
  if (!take_lock(anchor, lock_path, LOCK_EX)) return std::nullopt;
  const HeldLock held{anchor};
  const auto owner = recorded_owner(anchor.lock.get());
  const auto at_name = file_identity(file);
  if (!at_name || (owner && owner != at_name)) {
    anchor.idle.reset();
    std::error_code ec;
    fs::remove(fs::path(file.string() + "-wal"), ec);
    fs::remove(fs::path(file.string() + "-shm"), ec);
  }
  auto db = open_checked(file, Database::Missing::kCreate, std::nullopt);
  if (!db || db->file_has_moved()) return std::nullopt;
  const auto opened = file_identity(file);
  if (!opened) return std::nullopt;
  if (opened != owner) record_owner(anchor.lock.get(), *opened);
  keep_idle(anchor, file, *opened);
  return std::move(*db);
}

}  // namespace

common::Result<Database> open_cache_db_at(const std::filesystem::path& file) {
  return open_checked(file, Database::Missing::kCreate, std::nullopt);
}

std::optional<Database> open_cache_db_best_effort() {
  auto root = config::cache_root();
  if (!root) return std::nullopt;
  const fs::path file = *root / "metadata.sqlite";
  const fs::path lock_path = *root / "metadata.sqlite.lock";
  CacheAnchor& anchor = cache_anchor();
  std::lock_guard<std::mutex> guard(anchor.mu);
  if (anchor.file != file) {  // another container
    anchor.idle.reset();
    anchor.lock.reset();
    anchor.file = file;
  }
  // A connection to a file no longer at the name keeps nothing useful open.
  if (anchor.idle && anchor.idle->file_has_moved()) anchor.idle.reset();
  if (auto db = open_as_recorded(anchor, file, lock_path)) return db;
  return open_after_reset(anchor, file, lock_path);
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
