// ItemMeta: one file or folder as the extension sees it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/json.h"

namespace tolvo::bridge::items {

struct ItemMeta {
  std::string id;
  std::string parent_id;
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  bool is_directory = false;
  std::optional<std::string> etag;
  std::uint64_t modified_time = 0;
  std::optional<std::string> content_type;
  std::map<std::string, std::string> metadata;
  bool is_cached_locally = false;
  bool keep_downloaded = false;

  friend bool operator==(const ItemMeta&, const ItemMeta&) = default;
};

// A new record for a canonical item path; content type, metadata and the two
// local flags are left for the callers to fill in.
[[nodiscard]] ItemMeta build_item(std::string_view path, std::uint64_t size, bool is_directory,
                                  std::optional<std::string> etag, std::uint64_t modified_time);

// JSON object whose keys come out in ascending byte order when dumped.
[[nodiscard]] common::Json to_json(const ItemMeta& item);

}  // namespace tolvo::bridge::items
