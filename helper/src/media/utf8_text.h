// Text helpers for what the media jobs read from tools and files: tool output
// is bytes, documents are UTF-8, and a cut must never split a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text.h"

namespace tolvo::helper::media {

using common::is_valid_utf8;
using common::utf8_prefix;

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] inline std::string lossy_utf8(std::string_view bytes) { return common::utf8_lossy(bytes); }

// Trims Unicode white space at both ends.
[[nodiscard]] inline std::string_view trim_space(std::string_view text) noexcept {
  return common::trim_unicode_whitespace(text);
}

// Checks UTF-8 well-formedness over a stream delivered in arbitrary chunks.
class Utf8StreamValidator {
 public:
  void feed(std::string_view chunk) noexcept;
  // Valid so far and not stopped inside a character.
  [[nodiscard]] bool finish() const noexcept { return ok_ && pending_.empty(); }

 private:
  bool ok_ = true;
  std::string pending_;  // start of a character cut by a chunk boundary
};

}  // namespace tolvo::helper::media
