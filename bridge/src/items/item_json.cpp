/*
 * Serializes item records by appending key literals and escaped values to one string the caller
 * owns. The list writer calls the record writer for each element, so a whole listing grows in a
 * single buffer. Key order is simply the order of the append statements, so a new field has to go
 * in at its sorted place here and into to_json as well, or the two texts drift apart.
 */
#include "bridge/src/items/item_json.h"

#include "common/json.h"

namespace tolvo::bridge::items {
namespace {

using common::append_json_string;

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

}  // namespace

void append_item_json(std::string& out, const ItemMeta& item) {
  out.append("{\"content_type\":");
  append_optional(out, item.content_type);
  out.append(",\"etag\":");
  append_optional(out, item.etag);
  out.append(",\"id\":");
  append_json_string(out, item.id);
  out.append(item.is_cached_locally ? ",\"is_cached_locally\":true" : ",\"is_cached_locally\":false");
  out.append(item.is_directory ? ",\"is_directory\":true" : ",\"is_directory\":false");
  out.append(item.keep_downloaded ? ",\"keep_downloaded\":true" : ",\"keep_downloaded\":false");
  out.append(",\"metadata\":{");
  bool first = true;
  // A std::map iterates in ascending byte order, so the metadata keys come out sorted with no
  // extra step.
  for (const auto& [k, v] : item.metadata) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, k);
    out.push_back(':');
    append_json_string(out, v);
  }
  out.append("},\"modified_time\":").append(std::to_string(item.modified_time));
  out.append(",\"name\":");
  append_json_string(out, item.name);
  out.append(",\"parent_id\":");
  append_json_string(out, item.parent_id);
  out.append(",\"path\":");
  append_json_string(out, item.path);
  out.append(",\"size\":").append(std::to_string(item.size)).push_back('}');
}

std::string items_json(const std::vector<ItemMeta>& items) {
  std::string out;
  // Only a size estimate, 330 bytes a record plus the two brackets; longer records just make the
  // string grow.
  out.reserve(items.size() * 330 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_item_json(out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace tolvo::bridge::items
