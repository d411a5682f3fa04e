// The order of names in a listing: full Unicode lower-case mapping, compared
// as bytes.
#pragma once

#include <string>
#include <string_view>

namespace tolvo::bridge::storage {

// Full Unicode lower-case mapping (final sigma and dotted capital I
// included); invalid UTF-8 is read as U+FFFD.
[[nodiscard]] std::string unicode_lower(std::string_view utf8);

}  // namespace tolvo::bridge::storage
