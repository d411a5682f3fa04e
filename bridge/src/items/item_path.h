// Item paths and identifiers. Every path or key a caller passes goes through
// normalize_virtual_path before it is used, so cache rows, identifiers and
// object keys all agree on one canonical spelling.
#pragma once

#include <string>
#include <string_view>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge::items {

inline constexpr char kDotSegmentsMessage[] = "path cannot contain '.' or '..' segments";

// Canonical item path: segments trimmed of Unicode white space, empty segments
// dropped, no leading or trailing "/"; "." and ".." segments are refused. The
// empty text is the root.
[[nodiscard]] common::Result<std::string> normalize_virtual_path(std::string_view raw);

// The folder marker key ("a/b/") of a path; the root has none.
[[nodiscard]] common::Result<std::string> normalize_directory_marker_path(std::string_view raw);

// Text before the last "/", or the root.
[[nodiscard]] std::string parent_path(std::string_view path);

// Text after the last "/", or the whole path.
[[nodiscard]] std::string_view last_segment(std::string_view path) noexcept;

// "root" for the root folder, otherwise "tolvo_" + URL-safe Base64 (no fill)
// of "d:" or "f:" and the path.
[[nodiscard]] std::string deterministic_id(std::string_view path, bool is_directory);

// RFC 4648 URL-safe alphabet, without "=" fill.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);

}  // namespace tolvo::bridge::items
