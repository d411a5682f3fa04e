/*
 * Builds item records from a path and a few listing facts, and turns a record into a JSON value.
 * Names and both identifiers are derived from the path alone, so the same path and kind give the
 * same ids each time.
 */
#include "bridge/src/items/item_meta.h"

#include "bridge/src/items/item_path.h"

namespace tolvo::bridge::items {

ItemMeta build_item(std::string_view path, std::uint64_t size, bool is_directory,
                    std::optional<std::string> etag, std::uint64_t modified_time) {
  ItemMeta item;
  if (path.empty()) {
    item.parent_id = "root";
  } else {
    // A parent is a folder by definition, hence true. For "a/b.txt" this is the id of folder "a";
    // for "a" the parent path is empty and the id is "root".
    item.parent_id = deterministic_id(parent_path(path), true);
    item.name = std::string(last_segment(path));
  }
  item.id = deterministic_id(path, is_directory);
  item.path = std::string(path);
  item.size = size;
  item.is_directory = is_directory;
  item.etag = std::move(etag);
  item.modified_time = modified_time;
  return item;
}

common::Json to_json(const ItemMeta& item) {
  common::Json j = common::Json::object();
  // An absent value is written as null, so the key is present either way.
  j["content_type"] = item.content_type ? common::Json(*item.content_type) : common::Json(nullptr);
  j["etag"] = item.etag ? common::Json(*item.etag) : common::Json(nullptr);
  j["id"] = item.id;
  j["is_cached_locally"] = item.is_cached_locally;
  j["is_directory"] = item.is_directory;
  j["keep_downloaded"] = item.keep_downloaded;
  j["metadata"] = common::Json::object();
  for (const auto& [k, v] : item.metadata) j["metadata"][k] = v;
  j["modified_time"] = item.modified_time;
  j["name"] = item.name;
  j["parent_id"] = item.parent_id;
  j["path"] = item.path;
  j["size"] = item.size;
  return j;
}

}  // namespace tolvo::bridge::items
