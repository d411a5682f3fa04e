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

// An entity tag as the bridge keeps it: white space, then every leading and
// trailing double quote removed.
[[nodiscard]] std::string normalize_etag(std::string_view raw);

// A key or prefix of a listing asked for with "encoding-type=url": "%XX"
// escapes and "+" for a space (as S3 writes them) decoded; nothing when an
// escape is malformed.
[[nodiscard]] std::optional<std::string> decode_listed_key(std::string_view encoded);

// The file item of a successful HEAD answer (size, tag, time, type, metadata).
[[nodiscard]] items::ItemMeta item_from_head(std::string_view path, const http::HttpResponse& response,
                                             std::int64_t now);

// HEAD of the object at a path (normalised here). The root is answered without
// a request. A 404 is the not-found failure "object not found: <path>".
[[nodiscard]] common::Result<items::ItemMeta> parse_head_object(const config::S3Config& config, std::string_view path);

// One page of a folder listing, read from the answer's XML.
struct ListingPage {
  // In the order emitted; an item listed twice on the page (same path, same
  // kind) is kept once. A file and a folder of one path are two items.
  std::vector<items::ItemMeta> items;
  bool truncated = false;
  std::optional<std::string> next_token;
};

// prefix: the folder key ("a/b/") or empty for the root. Keys and prefixes
// are decoded when the page says it was written with "encoding-type=url". A
// key that cannot be addressed as itself (undecodable, not UTF-8, holding a
// NUL, blanks around a segment, empty or dot segments) is left out, so one
// odd key never takes the folder down; a file whose "Size" is not an
// unsigned 64-bit number fails the page.
[[nodiscard]] common::Result<ListingPage> parse_listing_page(std::string_view xml, std::string_view prefix,
                                                             std::int64_t page_time);

// Folders first, then by full Unicode lower-cased name (bytes), stable.
void sort_listing(std::vector<items::ItemMeta>& items);

// Children of a folder (canonical item path; empty for the root), every page,
// asked for with "encoding-type=url".
[[nodiscard]] common::Result<std::vector<items::ItemMeta>> s3_list_children(const config::S3Config& config,
                                                                            std::string_view folder_path);

// Every key under a prefix, every page, in the order received, exactly as the
// bucket holds it (asked for with "encoding-type=url" and decoded).
[[nodiscard]] common::Result<std::vector<std::string>> s3_list_all_keys_with_prefix(const config::S3Config& config,
                                                                                    std::string_view prefix);

}  // namespace tolvo::bridge::storage
