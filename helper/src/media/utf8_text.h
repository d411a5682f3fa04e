// Text helpers for what the media jobs read from tools and files: tool output
// is bytes, documents are UTF-8, and a cut must never split a character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::helper::media {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Trims Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 block, ...)
// at both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_space(std::string_view text) noexcept;

// The longest prefix of valid UTF-8 text that has at most `max_bytes` bytes
// and ends on a character boundary.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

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
