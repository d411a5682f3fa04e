/*
 * Keeps local copies of bucket objects on disk and tracks them in the hydrated_items table. A
 * copy's file name is derived from its key, so table row and file are joined only by the key and
 * have to be changed together. Look-ups read the row first, then check that the file can be read,
 * and drop the row when it cannot. Restoring a copy refreshes its last access time, and eviction
 * removes copies in that order, oldest first, until the recorded sizes fit the limit.
 */
#include "bridge/src/cache/hydrated_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "bridge/src/cache/metadata_store.h"
#include "bridge/src/config/container_paths.h"
#include "bridge/src/items/item_path.h"
#include "common/atomic_file.h"
#include "common/hashing.h"
#include "common/unique_fd.h"

namespace tolvo::bridge::cache {
namespace fs = std::filesystem;
namespace {

constexpr char kEntryLookup[] =
    "SELECT size, etag, modified_time, last_accessed FROM hydrated_items WHERE path = ?1";
// Recording a key again overwrites its row, so there is one row per path and the newest copy's
// values win.
constexpr char kRecordCopy[] =
    "INSERT INTO hydrated_items(path, size, etag, modified_time, last_accessed) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(path) DO UPDATE SET size = excluded.size, "
    "etag = excluded.etag, modified_time = excluded.modified_time, "
    "last_accessed = excluded.last_accessed";
constexpr char kTouch[] = "UPDATE hydrated_items SET last_accessed = ?1 WHERE path = ?2";
constexpr char kForget[] = "DELETE FROM hydrated_items WHERE path = ?1";
// Also sets the access time, so a moved copy counts as just used when eviction next runs.
constexpr char kRename[] = "UPDATE hydrated_items SET path = ?1, last_accessed = ?2 WHERE path = ?3";
// The path breaks ties between equal access times, which keeps the eviction order repeatable.
constexpr char kEvictionScan[] =
    "SELECT path, size FROM hydrated_items ORDER BY last_accessed ASC, path ASC";

// Puts the failed step before the database's message and reports it as kUnavailable, whatever code
// the original error had. Being a bare std::unexpected, it can be returned from functions with
// different result types.
std::unexpected<common::Error> db_fail(std::string_view prefix, const common::Error& e) {
  return core::general(common::Code::kUnavailable, std::string(prefix) + e.message);
}

bool readable_file(const fs::path& p) {
  // Opening the file tests real read access, not just existence. A directory can be opened
  // read-only too, hence the file type check below.
  if (!common::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)).valid()) return false;
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Hashes the whole key, so equal file names in different folders get different names in one flat
// directory. The extension is kept in its original case: "docs/Report.PDF" gives the hash plus
// ".PDF", and "a.tar.gz" the hash plus ".gz".
std::string hydrated_file_name(std::string_view key) {
  std::string name = common::sha256_hex(key);
  const std::string_view segment = items::last_segment(key);
  const std::size_t dot = segment.rfind('.');
  // No dot, or a dot at the very end as in "notes.", leaves no extension to keep.
  if (dot == std::string_view::npos || dot + 1 == segment.size()) return name;
  if (dot == 0) return name;  // ".profile": its only dot is its first character
  std::string ext;
  for (char c : segment.substr(dot + 1)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Other characters are skipped rather than ending the extension, and at most 12 are kept:
    // "x.c++" yields ".c". If none remain, the name is the hash alone.
    if (alnum && ext.size() < 12) ext.push_back(c);
  }
  if (!ext.empty()) name.append(".").append(ext);
  return name;
}

// Creates the directory if needed but does not look for the file, so success says nothing about
// whether a copy exists.
common::Result<fs::path> hydrated_path_for_key(std::string_view key) {
  auto root = config::cache_root();
  if (!root) return root;
  const fs::path dir = *root / "hydrated";
  if (auto ec = config::create_private_dir(dir)) {
    return core::general(common::Code::kUnavailable, "create hydrated cache root failed: " + ec.message());
  }
  return dir / hydrated_file_name(key);
}

bool hydrated_copy_matches(const HydratedEntry& entry, const items::ItemMeta& item) noexcept {
  if (item.is_directory) return false;
  // When the item has an entity tag, it alone decides. An entry without one does not match, even
  // if time and size agree.
  if (item.etag) return entry.etag && *entry.etag == *item.etag;
  // Without a tag on the item, both time and size must agree. A negative stored time is compared
  // as 0, since the item's time is unsigned.
  return static_cast<std::uint64_t>(entry.modified_time < 0 ? 0 : entry.modified_time) ==
             item.modified_time &&
         entry.size == item.size;
}

common::Result<std::optional<HydratedEntry>> get_hydrated_entry(Database& db, std::string_view key) {
  // The statement is cached and shared between calls, so each way out after the step resets it.
  // The columns are read before the reset, which ends the row.
  auto stmt = db.prepare_cached(kEntryLookup);
  if (!stmt) return db_fail("prepare hydrated entry query failed: ", stmt.error());
  Statement& q = **stmt;
  q.bind(1, key);
  auto row = q.step();
  if (!row) {
    q.reset();
    return db_fail("query hydrated entry failed: ", row.error());
  }
  if (!*row) {
    q.reset();
    return std::optional<HydratedEntry>();
  }
  HydratedEntry e;
  const std::int64_t size = q.column_int(0);
  e.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  e.etag = q.column_optional_text(1);
  e.modified_time = q.column_int(2);
  q.reset();
  return std::optional<HydratedEntry>(std::move(e));
}

common::Status record_hydrated_copy(Database& db, std::string_view key, const fs::path& copy,
                                    const std::optional<std::string>& etag, std::int64_t modified_time,
                                    std::int64_t now) {
  std::error_code ec;
  // The size comes from the file itself, so the copy must be in place before it is recorded. The
  // eviction total is later built from these numbers.
  const std::uintmax_t size = fs::file_size(copy, ec);
  if (ec) return core::general(common::Code::kUnavailable, "read hydrated file metadata failed: " + ec.message());
  auto stmt = db.prepare(kRecordCopy);
  if (!stmt) return db_fail("upsert hydrated entry failed: ", stmt.error());
  stmt->bind(1, key).bind(2, as_db(size)).bind(3, etag).bind(4, modified_time).bind(5, now);
  if (auto st = stmt->run(); !st) return db_fail("upsert hydrated entry failed: ", st.error());
  return {};
}

common::Status remove_hydrated_entry(Database& db, std::string_view key) {
  auto stmt = db.prepare(kForget);
  if (!stmt) return db_fail("remove hydrated entry failed: ", stmt.error());
  if (auto st = stmt->bind(1, key).run(); !st) {
    return db_fail("remove hydrated entry failed: ", st.error());
  }
  return {};
}

common::Status rename_hydrated_entry(Database& db, std::string_view old_key, std::string_view new_key,
                                     std::int64_t now) {
  auto stmt = db.prepare(kRename);
  if (!stmt) return db_fail("rename hydrated entry failed: ", stmt.error());
  if (auto st = stmt->bind(1, new_key).bind(2, now).bind(3, old_key).run(); !st) {
    return db_fail("rename hydrated entry failed: ", st.error());
  }
  return {};
}

common::Status remove_hydrated_cache_file(std::string_view key) {
  auto path = hydrated_path_for_key(key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::remove(*path, ec);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::general(common::Code::kUnavailable, "remove hydrated cache file failed: " + ec.message());
  }
  return {};
}

// True means local_path holds the copy; false means there is no usable copy, so the caller must
// get the object elsewhere. Errors are kept for database and file system failures.
common::Result<bool> copy_hydrated_cache_to_local(Database& db, std::string_view key, const fs::path& local_path,
                                                  const items::ItemMeta* expected, std::int64_t now) {
  auto entry = get_hydrated_entry(db, key);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return false;
  auto copy = hydrated_path_for_key(key);
  if (!copy) return std::unexpected(copy.error());
  if (!readable_file(*copy)) {
    (void)remove_hydrated_entry(db, key);
    return false;
  }
  // A stale copy is a miss, but its row and file stay. A null expected item skips this comparison
  // and accepts the copy as it is.
  if (expected != nullptr && !hydrated_copy_matches(**entry, *expected)) return false;

  std::error_code ec;
  // If both paths already name the same file, copying is skipped. When local_path does not exist
  // yet, the comparison yields false and the copy goes ahead.
  if (!fs::equivalent(*copy, local_path, ec)) {
    fs::create_directories(local_path.parent_path(), ec);
    if (ec) return core::general(common::Code::kUnavailable, "create local hydrated parent failed: " + ec.message());
    if (auto st = common::copy_file_atomic(*copy, local_path, kUserFileCopy); !st) {
      return core::general(common::Code::kUnavailable, "restore hydrated cache copy failed: " + st.error().message);
    }
  }
  // Reached only after a successful restore, so misses do not move an entry back in the eviction
  // order.
  auto touch = db.prepare(kTouch);
  if (!touch) return db_fail("touch hydrated entry failed: ", touch.error());
  if (auto st = touch->bind(1, now).bind(2, key).run(); !st) {
    return db_fail("touch hydrated entry failed: ", st.error());
  }
  return true;
}

common::Status evict_hydrated_cache_if_needed(Database& db, std::uint64_t limit, std::string_view spare_key) {
  // A limit of 0 turns eviction off; it does not empty the cache.
  if (limit == 0) return {};
  auto stmt = db.prepare(kEvictionScan);
  if (!stmt) return db_fail("prepare hydrated eviction query failed: ", stmt.error());
  // All rows are read before anything is removed, because the full total must be known first.
  std::vector<std::pair<std::string, std::uint64_t>> rows;
  std::uint64_t total = 0;
  while (true) {
    auto row = stmt->step();
    if (!row) return db_fail("query hydrated eviction failed: ", row.error());
    if (!*row) break;
    const std::int64_t size = stmt->column_int(1);
    const std::uint64_t usize = size < 0 ? 0 : static_cast<std::uint64_t>(size);
    rows.emplace_back(stmt->column_text(0), usize);
    // On overflow the total sticks at the maximum instead of wrapping to a small number that would
    // seem to fit the limit.
    total = __builtin_add_overflow(total, usize, &total) ? UINT64_MAX : total;
  }
  // With a limit of 100 and sizes 60, 50 and 30, oldest first, the total is 140; removing the 60
  // leaves 80 and the loop stops.
  for (const auto& [key, size] : rows) {
    if (total <= limit) break;
    // The spared key still counts towards the total, so the cache can stay above the limit when
    // that copy alone exceeds it.
    if (key == spare_key) continue;
    (void)remove_hydrated_cache_file(key);
    (void)remove_hydrated_entry(db, key);
    total = total > size ? total - size : 0;
  }
  return {};
}

void apply_local_runtime_state(items::ItemMeta& item, Database* db, const std::optional<fs::path>& storage_root) {
  if (item.is_directory) {
    item.is_cached_locally = false;
    item.keep_downloaded = false;
    return;
  }
  if (storage_root) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link in the storage root also
    // counts as present. This check comes first and needs no database.
    const auto st = fs::symlink_status(*storage_root / item.path, ec);
    if (!ec && st.type() != fs::file_type::not_found) {
      item.is_cached_locally = true;
      item.keep_downloaded = false;
      return;
    }
  }
  // From here on, a missing database, a failed look-up or a copy that does not match leaves both
  // flags as they came in.
  if (db == nullptr) return;
  auto entry = get_hydrated_entry(*db, item.path);
  if (!entry || !*entry) return;
  auto copy = hydrated_path_for_key(item.path);
  if (!copy) return;
  if (!readable_file(*copy)) {
    (void)remove_hydrated_entry(*db, item.path);
    return;
  }
  if (hydrated_copy_matches(**entry, item)) {
    item.is_cached_locally = true;
    item.keep_downloaded = false;
  }
}

void apply_local_runtime_state(items::ItemMeta& item, Database* db) {
  std::optional<fs::path> root;
  if (!item.is_directory) {
    // A failure to find the storage root is not reported; the item is then judged by the hydrated
    // cache alone.
    if (auto r = config::file_provider_storage_root()) root = std::move(*r);
  }
  apply_local_runtime_state(item, db, root);
}

// Best effort: failures are dropped, so a move is not reported as failed over its local state. The
// row is renamed before eviction runs, so that the spared new_key can protect it.
void move_item_runtime_state(Database* db, std::string_view old_key, std::string_view new_key,
                             std::uint64_t limit) {
  if (db != nullptr) {
    (void)remove_item_from_cache(*db, old_key);
    (void)remove_item_from_cache(*db, new_key);
    (void)invalidate_parent_dir(*db, old_key);
    (void)invalidate_parent_dir(*db, new_key);
    (void)rename_hydrated_entry(*db, old_key, new_key);
    (void)evict_hydrated_cache_if_needed(*db, limit, new_key);
  }
  // The file name is a hash of the key, so the file must be renamed as well. This happens even
  // without a database.
  auto from = hydrated_path_for_key(old_key);
  auto to = hydrated_path_for_key(new_key);
  if (!from || !to) return;
  std::error_code ec;
  if (!fs::exists(*from, ec)) return;
  fs::create_directories(to->parent_path(), ec);
  fs::rename(*from, *to, ec);
}

}  // namespace tolvo::bridge::cache
