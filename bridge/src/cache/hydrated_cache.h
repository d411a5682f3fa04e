// The cache of downloaded copies: a copy of each object the bridge moved, in
// "hydrated" under the cache folder, named by the SHA-256 of its key, with one
// "hydrated_items" row each. The total recorded size is held at or below the
// configured limit by evicting the least recently used copies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/src/cache/sqlite_db.h"
#include "bridge/src/items/item_meta.h"
#include "common/atomic_file.h"
#include "common/clock.h"

namespace tolvo::bridge::cache {

struct HydratedEntry {
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::int64_t modified_time = 0;
};

// How copies of user files are made (the downloaded copies and the files
// restored from them): as the process makes any file, under its umask.
inline constexpr common::CopyFileOptions kUserFileCopy{.mode = 0666, .apply_umask = true};

// Digest of the key, plus "." and up to 12 ASCII letters and digits of the
// key's extension when it has one.
[[nodiscard]] std::string hydrated_file_name(std::string_view key);

// The copy's path; creates the "hydrated" folder (owner only) on every call.
[[nodiscard]] common::Result<std::filesystem::path> hydrated_path_for_key(std::string_view key);

// A copy matches a file item by entity tag when the item has one, else by
// size and modification time. A folder never matches.
[[nodiscard]] bool hydrated_copy_matches(const HydratedEntry& entry, const items::ItemMeta& item) noexcept;

[[nodiscard]] common::Result<std::optional<HydratedEntry>> get_hydrated_entry(Database& db, std::string_view key);
[[nodiscard]] common::Status record_hydrated_copy(Database& db, std::string_view key, const std::filesystem::path& copy,
                                                  const std::optional<std::string>& etag, std::int64_t modified_time,
                                                  std::int64_t now = common::now_secs());
[[nodiscard]] common::Status remove_hydrated_entry(Database& db, std::string_view key);
[[nodiscard]] common::Status rename_hydrated_entry(Database& db, std::string_view old_key, std::string_view new_key,
                                                   std::int64_t now = common::now_secs());
// A missing file is success.
[[nodiscard]] common::Status remove_hydrated_cache_file(std::string_view key);

// Copies a matching recorded copy to local_path (through a temporary sibling
// file). True when it did, false when there was nothing usable. Without an
// expected item any recorded copy is taken.
[[nodiscard]] common::Result<bool> copy_hydrated_cache_to_local(Database& db, std::string_view key,
                                                                const std::filesystem::path& local_path,
                                                                const items::ItemMeta* expected,
                                                                std::int64_t now = common::now_secs());

// Evicts least recently used copies (ties by key) until the recorded total is
// within the limit, never the spared key. A limit of 0 means no limit.
[[nodiscard]] common::Status evict_hydrated_cache_if_needed(Database& db, std::uint64_t limit,
                                                            std::string_view spare_key);

// Sets is_cached_locally (and keep_downloaded false) on a file whose local file
// exists under the storage folder or that has a matching recorded copy. The
// storage root is passed in so a listing looks it up once.
void apply_local_runtime_state(items::ItemMeta& item, Database* db,
                               const std::optional<std::filesystem::path>& storage_root);
// The same, looking the storage folder up itself.
void apply_local_runtime_state(items::ItemMeta& item, Database* db);

// Carries the caches over to an object moved from old_key to new_key.
void move_item_runtime_state(Database* db, std::string_view old_key, std::string_view new_key,
                             std::uint64_t limit);

}  // namespace tolvo::bridge::cache
