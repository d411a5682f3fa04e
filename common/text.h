// Small text helpers shared by the programs.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::common {

// Trims Unicode White_Space (ASCII blanks, NEL, NBSP, the U+2000 block, line
// and paragraph separators, ideographic space ...) from both ends of UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text) noexcept;

// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text) noexcept;

// True when the text holds a C0 control character or DEL.
[[nodiscard]] bool has_control_chars(std::string_view text) noexcept;

}  // namespace tolvo::common
