// The extension's reading of one item record of the bridge (a file or a
// folder of the bucket), decoded by key name in any key order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/json_coding.h"

namespace tolvo::extension {

struct ItemMetaPayload {
  std::string id;
  std::string parent_id;
  std::string name;
  std::string path;  // empty for the root folder
  std::uint64_t size = 0;
  bool is_directory = false;
  std::optional<std::string> etag;
  std::uint64_t modified_time = 0;  // Unix seconds
  std::optional<std::string> content_type;
  std::map<std::string, std::string> metadata;
  bool is_cached_locally = false;
  bool keep_downloaded = false;

  friend bool operator==(const ItemMetaPayload&, const ItemMetaPayload&) = default;
};

// Every key but "etag" and "content_type" is required (null counts as
// missing); the numbers are unsigned integers, "metadata" an object of texts.
// Failures are the JSON decoder's Cocoa errors; codingPath names where the
// record sits in the answer ("result", "result[3]").
[[nodiscard]] platform::fileprovider::NSResult<ItemMetaPayload> decodeItemMetaPayload(
    const platform::fileprovider::JSONValue& value, const std::string& codingPath);

}  // namespace tolvo::extension
