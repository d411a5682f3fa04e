// Text helpers shared by the bridge: lossy UTF-8 decoding, the two trimming
// rules in use (Unicode White_Space for caller arguments and item paths, XML
// white space for answers from the storage) and the strict decimal reader used
// for sizes, counts and time-to-live settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace tolvo::bridge {

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart, the
// way the Unicode standard recommends), so the result is always valid UTF-8.
using common::utf8_lossy;
using common::is_valid_utf8;

// Trims code points with the White_Space property from both ends. The input
// must be valid UTF-8 (callers decode with utf8_lossy first).
[[nodiscard]] inline std::string_view trim_unicode(std::string_view text) noexcept {
  return common::trim_unicode_whitespace(text);
}

// Trims space, tab, carriage return and line feed.
[[nodiscard]] std::string_view trim_xml_space(std::string_view text) noexcept;

// An optional leading "+" and the digits 0-9 only; nothing for an empty text,
// a sign alone, any other character or a value beyond 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept;

// Removes every leading and trailing double quote (after the caller trimmed).
[[nodiscard]] std::string_view strip_quotes(std::string_view text) noexcept;

[[nodiscard]] std::string ascii_lower(std::string_view text);

// Full Unicode lower-case mapping, used to order listings by name.
[[nodiscard]] std::string unicode_lower(std::string_view utf8);

}  // namespace tolvo::bridge
