/*
 * Creates, deletes and moves folders and objects in the bucket, then brings the local cache into
 * line. Raw paths are normalized first, and a storage failure ends the operation and is returned.
 * Cache work follows the bucket change it mirrors and its results are dropped, so a cache that
 * cannot be opened does not turn a finished change into an error. A folder is just the set of keys
 * under one prefix, so folder operations go key by key and can stop halfway. Bucket keys may end
 * in "/", cache paths do not, and item_path_of_key converts between them.
 */
#include "bridge/src/ops/namespace_ops.h"

#include <optional>
#include <vector>

#include "bridge/src/cache/hydrated_cache.h"
#include "bridge/src/cache/metadata_store.h"
#include "bridge/src/config/s3_config.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/storage/object_metadata.h"
#include "bridge/src/storage/object_writes.h"

namespace tolvo::bridge::ops {
namespace {

using common::Code;

// The marker key "a/b/" and the object key "a/b" both map to the cache path "a/b".
std::string item_path_of_key(std::string_view key) {
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  return std::string(key);
}

// The cache's view of one key that is gone from the bucket.
void forget_removed(cache::Database* db, const std::string& path) {
  // Without a database the rows are skipped, but the hydrated file is still removed below.
  if (db != nullptr) {
    (void)cache::remove_item_from_cache(*db, path);
    (void)cache::invalidate_parent_dir(*db, path);
    (void)cache::remove_hydrated_entry(*db, path);
  }
  (void)cache::remove_hydrated_cache_file(path);
}

// True when `inner` lies below the folder `outer` (whole segments).
bool holds(std::string_view outer, std::string_view inner) {
  // "a/b" holds "a/b/c" but neither "a/bc" nor itself. The size test comes first because it keeps
  // the index of the slash in range.
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

cache::Database* db_ptr(std::optional<cache::Database>& db) { return db ? &*db : nullptr; }

// The keys under a folder marker; none is the not-found failure.
common::Result<std::vector<std::string>> folder_keys(const config::S3Config& config, const std::string& marker,
                                                     const std::string& path) {
  // The marker's trailing slash matters: the prefix "a/" does not pick up keys of a neighbour such
  // as "ab/x".
  auto keys = storage::s3_list_all_keys_with_prefix(config, marker);
  if (!keys) return keys;
  if (keys->empty()) return core::not_found("directory not found: " + path);
  return keys;
}

// Source and destination, in that order; the first failure is answered.
common::Result<std::pair<std::string, std::string>> normalize_both(std::string_view raw_from,
                                                                   std::string_view raw_to) {
  auto from = items::normalize_virtual_path(raw_from);
  if (!from) return std::unexpected(from.error());
  auto to = items::normalize_virtual_path(raw_to);
  if (!to) return std::unexpected(to.error());
  return std::pair{std::move(*from), std::move(*to)};
}

// A folder operation's target: never the root, checked before the
// configuration is read.
struct FolderTarget {
  // Without a trailing slash, as the cache rows use it; the marker below is the same path with the
  // slash, as the bucket uses it.
  std::string path;
  std::string marker;
  config::S3Config config;
};

common::Result<FolderTarget> folder_target(std::string_view raw_path) {
  auto path = items::normalize_virtual_path(raw_path);
  if (!path) return std::unexpected(path.error());
  // An empty path would stand for the whole bucket, so it is turned away before anything is listed
  // or deleted.
  if (path->empty()) return core::general(Code::kInvalidArgument, "directory path cannot be empty");
  auto config = config::load_s3_config();
  if (!config) return std::unexpected(config.error());
  auto marker = items::normalize_directory_marker_path(*path);
  if (!marker) return std::unexpected(marker.error());
  return FolderTarget{std::move(*path), std::move(*marker), std::move(*config)};
}

}  // namespace

// Swaps the leading marker and keeps the rest: with "a/" and "b/", "a/x/1.txt" becomes
// "b/x/1.txt", and the marker "a/" itself becomes "b/". A key without the source prefix is an
// error, since cutting it anyway would yield a wrong destination.
common::Result<std::string> map_moved_key(std::string_view key, std::string_view source_marker,
                                          std::string_view destination_marker) {
  if (key.substr(0, source_marker.size()) != source_marker) {
    return core::general(Code::kDataLoss, "prefix mapping failed for key: " + std::string(key));
  }
  return std::string(destination_marker) + std::string(key.substr(source_marker.size()));
}

common::Status create_directory_op(std::string_view raw_path) {
  auto folder = folder_target(raw_path);
  if (!folder) return std::unexpected(folder.error());
  if (auto st = storage::s3_put_object_exact(folder->config, folder->marker, {}, "application/x-directory", {}, {});
      !st) {
    return std::unexpected(st.error());
  }
  // Reached only once the marker is stored. Dropping the folder's row and its parent's listing
  // keeps an older view, from before the folder existed, from being served.
  if (auto db = cache::open_cache_db_best_effort()) {
    (void)cache::remove_item_from_cache(*db, folder->path);
    (void)cache::invalidate_parent_dir(*db, folder->path);
  }
  return {};
}

common::Status delete_directory_op(std::string_view raw_path) {
  auto folder = folder_target(raw_path);
  if (!folder) return std::unexpected(folder.error());
  auto keys = folder_keys(folder->config, folder->marker, folder->path);
  if (!keys) return std::unexpected(keys.error());

  auto db = cache::open_cache_db_best_effort();
  for (const auto& key : *keys) {
    // The first failure stops the loop. Keys already deleted are gone and their cache entries with
    // them; a repeated call lists and deletes what remains.
    if (auto st = storage::s3_delete_object_exact(folder->config, key); !st) return st;
    forget_removed(db_ptr(db), item_path_of_key(key));
  }
  if (db) {
    // A folder without a marker has a row of its own that no key names.
    (void)cache::remove_item_from_cache(*db, folder->path);
    (void)cache::invalidate_parent_dir(*db, folder->path);
  }
  return {};
}

common::Status delete_object_op(std::string_view raw_key) {
  auto path = items::normalize_virtual_path(raw_key);
  if (!path) return std::unexpected(path.error());
  auto config = config::load_s3_config();
  if (!config) return std::unexpected(config.error());
  // The cache is touched only after the delete succeeded, so a failed delete leaves the local copy
  // in place.
  if (auto st = storage::s3_delete_object(*config, *path); !st) return st;
  auto db = cache::open_cache_db_best_effort();
  forget_removed(db_ptr(db), *path);
  return {};
}

// Works in two passes, copying every key before deleting any. A failure while copying leaves the
// source folder whole, with some copies at the destination; a failure while deleting leaves some
// keys in both places. Calling again lists the source keys that remain and copies and deletes
// those.
common::Status move_directory_op(std::string_view raw_from, std::string_view raw_to) {
  auto paths = normalize_both(raw_from, raw_to);
  if (!paths) return std::unexpected(paths.error());
  const std::string* from = &paths->first;
  const std::string* to = &paths->second;
  if (from->empty() || to->empty()) {
    return core::general(Code::kInvalidArgument, "source and destination directory paths are required");
  }
  // Must come before the passes: each key would map to itself and the second pass would delete it.
  if (*from == *to) return {};
  // Copying a folder into itself would list its own copies and delete them;
  // copying it onto a folder that holds it would overwrite keys before they
  // are copied, then delete the copies.
  if (holds(*from, *to)) {
    return core::general(Code::kInvalidArgument, "cannot move a folder into itself: " + *from + " -> " + *to);
  }
  // Moving "a/b" to "a" maps "a/b/b/x" to "a/b/x", which may be a source key not yet copied and is
  // in any case deleted by the second pass.
  if (holds(*to, *from)) {
    return core::general(Code::kInvalidArgument,
                         "cannot move a folder onto a folder that holds it: " + *from + " -> " + *to);
  }
  auto config = config::load_s3_config();
  if (!config) return std::unexpected(config.error());
  const std::string source_marker = *from + "/";
  const std::string destination_marker = *to + "/";
  auto keys = folder_keys(*config, source_marker, *from);
  if (!keys) return std::unexpected(keys.error());

  auto db = cache::open_cache_db_best_effort();
  for (const auto& key : *keys) {
    auto target = map_moved_key(key, source_marker, destination_marker);
    if (!target) return std::unexpected(target.error());
    if (auto st = storage::s3_copy_object_exact(*config, key, *target); !st) return st;
  }
  for (const auto& key : *keys) {
    auto target = map_moved_key(key, source_marker, destination_marker);
    if (!target) return std::unexpected(target.error());
    if (auto st = storage::s3_delete_object_exact(*config, key); !st) return st;
    // Runs per key, right after its source is deleted, so when a later delete fails the state of
    // the keys already moved is in step with the bucket.
    cache::move_item_runtime_state(db_ptr(db), item_path_of_key(key), item_path_of_key(*target),
                                   config->max_cache_bytes);
  }
  if (db) {
    // A folder without a marker has a row of its own that no key names.
    (void)cache::remove_item_from_cache(*db, *from);
    (void)cache::invalidate_parent_dir(*db, *from);
    (void)cache::invalidate_parent_dir(*db, *to);
  }
  return {};
}

common::Status move_object_op(std::string_view raw_from, std::string_view raw_to) {
  auto paths = normalize_both(raw_from, raw_to);
  if (!paths) return std::unexpected(paths.error());
  const std::string* from = &paths->first;
  const std::string* to = &paths->second;
  // Loaded before the path checks, so a configuration failure is reported even for empty or equal
  // paths; move_directory_op checks the paths first.
  auto config = config::load_s3_config();
  if (!config) return std::unexpected(config.error());
  if (from->empty() || to->empty()) {
    return core::general(Code::kInvalidArgument, "source and destination keys are required");
  }
  // A copy onto itself and a delete would lose the object.
  if (*from == *to) return {};
  // The copy has to succeed before the delete: a failed copy leaves the source untouched, and a
  // failed delete leaves the object under both keys with the cache unchanged.
  if (auto st = storage::s3_copy_object_exact(*config, *from, *to); !st) return st;
  if (auto st = storage::s3_delete_object(*config, *from); !st) return st;
  auto db = cache::open_cache_db_best_effort();
  cache::move_item_runtime_state(db_ptr(db), *from, *to, config->max_cache_bytes);
  return {};
}

}  // namespace tolvo::bridge::ops
