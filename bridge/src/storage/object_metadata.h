// What the bucket holds: one object's metadata (HEAD) and folder listings
// (ListObjectsV2 with the "/" delimiter, every page).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/src/config/s3_config.h"
#include "bridge/src/http/signed_request.h"
#include "bridge/src/items/item_meta.h"

namespace tolvo::bridge::storage {

// "Wed, 31 Jan 2024 23:59:59 GMT" -> Unix seconds; nothing when malformed.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view value);

// "2024-01-31T23:59:59.000Z" -> Unix seconds; nothing when malformed.
[[nodiscard]] std::optional<std::int64_t> parse_listing_time(std::string_view value);

// The file item of a successful HEAD answer (size, tag, time, type, metadata).
[[nodiscard]] items::ItemMeta item_from_head(std::string_view path, const http::HttpResponse& response,
                                             std::int64_t now);

// HEAD of the object at a path (normalised here). The root is answered without
// a request. A 404 is the not-found failure "object not found: <path>".
[[nodiscard]] common::Result<items::ItemMeta> parse_head_object(const config::S3Config& config, std::string_view path);

// One page of a folder listing, read from the answer's XML.
struct ListingPage {
  std::vector<items::ItemMeta> items;  // in the order emitted, duplicates within the page dropped
  bool truncated = false;
  std::optional<std::string> next_token;
};

// prefix: the folder key ("a/b/") or empty for the root.
[[nodiscard]] common::Result<ListingPage> parse_listing_page(std::string_view xml, std::string_view prefix,
                                                             std::int64_t page_time);

// Folders first, then by full Unicode lower-cased name (bytes), stable.
void sort_listing(std::vector<items::ItemMeta>& items);

// Children of a folder (canonical item path; empty for the root), every page.
[[nodiscard]] common::Result<std::vector<items::ItemMeta>> s3_list_children(const config::S3Config& config,
                                                                            std::string_view folder_path);

// Every key under a prefix, every page, in the order received.
[[nodiscard]] common::Result<std::vector<std::string>> s3_list_all_keys_with_prefix(const config::S3Config& config,
                                                                                    std::string_view prefix);

}  // namespace tolvo::bridge::storage
