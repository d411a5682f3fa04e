// Text shown to people and written into documents from bytes that came off
// the wire or the file system: decoded leniently and cut on character
// boundaries so a preview is always valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"

namespace tolvo::helper::transfer {

// UTF-8 with every invalid sequence (its maximal valid prefix, or one byte)
// replaced by U+FFFD.
using common::utf8_lossy;

// `text` (valid UTF-8) whole when it has at most `limit` bytes; otherwise its
// longest prefix of at most `limit` bytes that ends on a character boundary,
// followed by "…".
[[nodiscard]] std::string cut_with_ellipsis(std::string_view text, std::size_t limit);

// The preview of a response body: lenient decoding, then the cut above.
[[nodiscard]] std::string body_preview(std::string_view body_bytes, std::size_t limit);

// The standard reason phrase of an HTTP status ("Not Found"), or "HTTP error"
// for a code that has none.
[[nodiscard]] std::string_view status_text(int status);

}  // namespace tolvo::helper::transfer
