// Small text helpers shared by the programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::common {

// Decodes the scalar starting at text[i] into *cp and returns its length, or
// returns 0 when no valid sequence starts there (then *bad_len is the length of
// the maximal ill-formed subpart to skip).
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t* cp, std::size_t* bad_len) noexcept;

// Appends the UTF-8 form of a Unicode scalar value (the caller checked it:
// no surrogate, nothing past U+10FFFF).
void append_utf8(std::string& out, std::uint32_t cp);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes as UTF-8, each maximal ill-formed subpart replaced by one U+FFFD
// (the Unicode standard's recommended practice), so the result is always valid.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The longest prefix of valid UTF-8 text with at most `max_bytes` bytes that
// ends on a character boundary.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept;

// Unicode White_Space: ASCII blanks, NEL, NBSP, the U+2000 block, line and
// paragraph separators, ideographic space ...
[[nodiscard]] bool is_unicode_white_space(std::uint32_t cp) noexcept;

// Trims Unicode White_Space from both ends of UTF-8 text, or from one end.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_unicode_whitespace_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_unicode_whitespace_end(std::string_view text) noexcept;

// ASCII letters lowered; every other byte unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// An optional leading "+" and the digits 0-9 only; nothing for an empty text,
// a sign alone, any other character or a value beyond 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept;

// Checks UTF-8 well-formedness over a stream delivered in arbitrary chunks
// (a character may be cut by a chunk boundary). Memory stays at one character.
class Utf8StreamValidator {
 public:
  void feed(std::string_view chunk) noexcept;
  // Valid so far and not stopped inside a character.
  [[nodiscard]] bool finish() const noexcept { return ok_ && pending_size_ == 0; }

 private:
  bool ok_ = true;
  char pending_[4] = {};  // start of a character cut by a chunk boundary
  std::size_t pending_size_ = 0;
};

// The pieces of UTF-8 text between runs of Unicode White_Space, in order; no
// empty pieces.
[[nodiscard]] std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text) noexcept;

// The whole text as a decimal floating-point number: optional sign, digits,
// fraction, exponent, or inf/infinity/nan in any case. Nothing else may stand
// around it (no white space, no hexadecimal). Too large reads as infinity, too
// small as zero. Independent of the process's locale.
[[nodiscard]] std::optional<double> parse_float(std::string_view text) noexcept;

// RFC 4648 Base64: the standard alphabet with "=" fill, or the URL-safe
// alphabet ("-" and "_") without fill.
enum class Base64Form { kStandard, kUrlSafeUnpadded };
[[nodiscard]] std::string base64_encode(std::string_view bytes, Base64Form form = Base64Form::kStandard);

// True when the text holds a C0 control character or DEL.
[[nodiscard]] bool has_control_chars(std::string_view text) noexcept;

// A text quoted for a message, as the helper's messages show one: in double
// quotes, with a quote, backslash, tab, line feed, carriage return
// and NUL as \", \\, \t, \n, \r and \0, other C0 control characters and
// DEL as \u{1b}, everything else as it is.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace tolvo::common
