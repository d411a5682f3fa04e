// The metadata cache: what the bridge last learned about items and folder
// listings, in "metadata.sqlite" of the cache folder. Best effort throughout:
// callers discard every failure here and answer as if the cache were empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/src/cache/sqlite_db.h"
#include "bridge/src/items/item_meta.h"

namespace tolvo::bridge::cache {

// The schema this bridge writes, kept in the file's "PRAGMA user_version".
// A file without one (0) predates the version and holds this same schema.
inline constexpr std::int64_t kSchemaVersion = 1;

// A fresh connection (WAL, busy time-out 5000 ms, schema ensured) for the
// length of one call, or nothing when the folder, the file or the schema fails.
// The process also keeps one idle connection to the file, so that closing a
// call's connection leaves the write-ahead log in place; a file deleted or
// replaced under its name is noticed here and the next file used. Any thread.
[[nodiscard]] std::optional<Database> open_cache_db_best_effort();

// Opens and prepares the schema of a database file at an absolute path, and
// stamps the schema version on a file that has none. A file whose version is
// newer than kSchemaVersion is refused untouched.
[[nodiscard]] common::Result<Database> open_cache_db_at(const std::filesystem::path& file);

// A row stamped at refreshed_at is fresh while now - refreshed_at <= ttl
// (a row stamped in the future is fresh).
[[nodiscard]] bool is_fresh(std::int64_t refreshed_at, std::int64_t now, std::uint64_t ttl) noexcept;

[[nodiscard]] common::Status upsert_item(Database& db, const items::ItemMeta& item, std::int64_t refreshed_at);
[[nodiscard]] std::optional<items::ItemMeta> get_cached_item(Database& db, std::string_view path, std::uint64_t ttl,
                                                             std::int64_t now);
[[nodiscard]] common::Status remove_item_from_cache(Database& db, std::string_view path);
// Forgets the listing of the item's parent folder.
[[nodiscard]] common::Status invalidate_parent_dir(Database& db, std::string_view path);
// The cached children when the folder's listing is fresh (possibly empty);
// folders first, then by name under NOCASE.
[[nodiscard]] std::optional<std::vector<items::ItemMeta>> get_cached_children(Database& db, std::string_view folder,
                                                                              std::uint64_t ttl, std::int64_t now);
// Forgets the listing of the folder itself, so that it is asked of the bucket.
[[nodiscard]] common::Status forget_cached_children(Database& db, std::string_view folder);
// Replaces the folder's rows and stamps its listing, in one transaction.
[[nodiscard]] common::Status replace_cached_children(Database& db, std::string_view folder,
                                                     const std::vector<items::ItemMeta>& children, std::int64_t now);

}  // namespace tolvo::bridge::cache
