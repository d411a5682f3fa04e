/*
 * Answers what one path is and what a folder holds, from the metadata cache and the bucket. Both
 * operations normalize the path, load the configuration and open the cache database, and they go
 * on without the cache when it cannot be opened. A lookup tries a cached folder, then a HEAD, then
 * a probe for keys below the path; a listing tries cached children, then the bucket. Bucket
 * results are written back before the local runtime state is applied to them, and a failed write
 * back is ignored.
 */
#include "bridge/src/ops/stat_list.h"

#include <optional>
#include <string_view>
#include <unordered_set>

#include "bridge/src/cache/hydrated_cache.h"
#include "bridge/src/cache/metadata_store.h"
#include "bridge/src/config/container_paths.h"
#include "bridge/src/config/s3_config.h"
#include "bridge/src/http/signed_request.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/storage/object_metadata.h"
#include "bridge/src/xml/xml_events.h"
#include "common/clock.h"
#include "common/text.h"

namespace tolvo::bridge::ops {
namespace {

cache::Database* db_ptr(std::optional<cache::Database>& db) { return db ? &*db : nullptr; }

// Does any key live under "<path>/"? Asks for at most one key.
[[nodiscard]] common::Result<bool> probe_folder(const config::S3Config& config, const std::string& path) {
  // Encoded, so that a key the XML cannot hold as it is does not hide the folder.
  const sigv4::QueryPairs query = {
      {"encoding-type", "url"}, {"list-type", "2"}, {"max-keys", "1"}, {"prefix", path + "/"}};
  auto answer = http::execute_signed_request(config, "GET", "/", query, {}, std::nullopt);
  if (!answer) return std::unexpected(http::describe_request_error(answer.error(), "directory probe"));
  auto text = http::response_text(*answer);
  if (!text) {
    return core::general(common::Code::kDataLoss, "read directory probe response failed: " + text.error().message);
  }
  const auto count = xml::parse_first_xml_tag(*text, "KeyCount");
  // A missing, unparsable or zero KeyCount means no folder; only a failed request or an unreadable
  // body is an error.
  if (!count) return false;
  const auto value = common::parse_u64_decimal(common::trim_unicode_whitespace(*count));
  return value.has_value() && *value != 0;
}

// The set holds views into the items' own strings, so `children` must stay unchanged while it
// runs. A file "a/b" and a folder "a/b" share one path, and the second insert fails.
bool holds_one_path_twice(const std::vector<items::ItemMeta>& children) {
  std::unordered_set<std::string_view> paths;
  for (const auto& item : children) {
    if (!paths.insert(item.path).second) return true;
  }
  return false;
}

}  // namespace

common::Result<items::ItemMeta> stat_item_op(std::string_view raw_path) {
  auto path = items::normalize_virtual_path(raw_path);
  if (!path) return std::unexpected(path.error());
  auto config = config::load_s3_config();
  if (!config) return std::unexpected(config.error());

  // The root has no key to ask for: it is built here with size 0 and the current time, and is not
  // cached.
  if (path->empty()) {
    items::ItemMeta root = items::build_item("", 0, true, std::nullopt, static_cast<std::uint64_t>(common::now_secs()));
    cache::apply_local_runtime_state(root, nullptr);
    return root;
  }

  std::optional<cache::Database> db = cache::open_cache_db_best_effort();
  std::optional<items::ItemMeta> cached;
  if (db) cached = cache::get_cached_item(*db, *path, config::env_u64(config::kItemTtlVar), common::now_secs());
  // Only a folder is answered straight from the cache. A cached file is still checked with a HEAD
  // and kept as a fallback.
  if (cached && cached->is_directory) {
    cache::apply_local_runtime_state(*cached, db_ptr(db));
    return *cached;
  }

  auto head = storage::parse_head_object(*config, *path);
  if (head) {
    if (db) (void)cache::upsert_item(*db, *head, common::now_secs());
    cache::apply_local_runtime_state(*head, db_ptr(db));
    return head;
  }
  // Any failure but "not found" says nothing about the object, so a cached file is answered if
  // there is one, else the HEAD's error.
  if (!core::is_not_found(head.error())) {
    if (!cached) return head;
    cache::apply_local_runtime_state(*cached, db_ptr(db));
    return *cached;
  }

  auto is_folder = probe_folder(*config, *path);
  if (!is_folder) return std::unexpected(is_folder.error());
  // Keys below the path make it a folder even when the cache holds a file there; the upsert
  // records the folder.
  if (*is_folder) {
    const std::int64_t now = common::now_secs();
    items::ItemMeta folder = items::build_item(*path, 0, true, std::nullopt, static_cast<std::uint64_t>(now));
    if (db) (void)cache::upsert_item(*db, folder, now);
    cache::apply_local_runtime_state(folder, db_ptr(db));
    return folder;
  }
  if (cached) {
    cache::apply_local_runtime_state(*cached, db_ptr(db));
    return *cached;
  }
  return core::not_found("item not found: " + *path);
}

common::Result<std::vector<items::ItemMeta>> list_items_op(std::string_view raw_path) {
  auto path = items::normalize_virtual_path(raw_path);
  if (!path) return std::unexpected(path.error());
  std::optional<cache::Database> db = cache::open_cache_db_best_effort();
  auto config = config::load_s3_config();
  if (!config) return std::unexpected(config.error());

  // Looked up once for the whole listing rather than once per child.
  std::optional<std::filesystem::path> storage_root;
  if (auto r = config::file_provider_storage_root()) storage_root = std::move(*r);

  if (db) {
    // An empty list that is present counts as a hit, so a folder cached as empty needs no request.
    if (auto cached = cache::get_cached_children(*db, *path, config::env_u64(config::kDirTtlVar), common::now_secs())) {
      for (auto& item : *cached) cache::apply_local_runtime_state(item, db_ptr(db), storage_root);
      return std::move(*cached);
    }
  }

  auto children = storage::s3_list_children(*config, *path);
  if (!children) return children;
  if (db) {
    // The cache keeps one row per path: a folder that holds a file and a
    // folder of one name is listed from the bucket every time instead.
    if (holds_one_path_twice(*children)) {
      (void)cache::forget_cached_children(*db, *path);
    } else {
      (void)cache::replace_cached_children(*db, *path, *children, common::now_secs());
    }
  }
  // Applied after the cache write, so the rows stored above come from the listing alone.
  for (auto& item : *children) cache::apply_local_runtime_state(item, db_ptr(db), storage_root);
  return children;
}

}  // namespace tolvo::bridge::ops
