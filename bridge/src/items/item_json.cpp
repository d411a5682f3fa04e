#include "bridge/src/items/item_json.h"

#include "common/text.h"

namespace tolvo::bridge::items {
namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
}

void append_optional(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out.append("null");
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (common::is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, common::utf8_lossy(text));
  }
  out.push_back('"');
}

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
