// Base64 of RFC 4648 in its standard alphabet, as Foundation's Data gives it
// (base64EncodedString() and Data(base64Encoded:)).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::platform::fileprovider {

// With "=" fill to a multiple of four characters.
[[nodiscard]] std::string base64EncodedString(std::string_view bytes);

// Strict: the length must be a multiple of four, every character must be of
// the alphabet, and "=" may only fill the last one or two places. Nothing on
// any fault.
[[nodiscard]] std::optional<std::string> dataFromBase64Encoded(std::string_view text);

}  // namespace tolvo::platform::fileprovider
