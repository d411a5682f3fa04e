/*
 * Turns C strings from the caller into owned, trimmed text. Invalid UTF-8 is replaced before
 * trimming, which needs valid input. A null is an error in one function and an absent value in the
 * other.
 */
#include "bridge/src/ffi/arguments.h"

#include <cstring>

#include "common/text.h"

namespace tolvo::bridge::ffi {

common::Result<std::string> ffi_cstr_arg(const char* value, const char* name) {
  if (value == nullptr) return core::general(common::Code::kInvalidArgument, std::string(name) + " cannot be null");
  const std::string decoded = common::utf8_lossy(std::string_view(value, std::strlen(value)));
  // Copied, because the trimmed view points into the local string.
  return std::string(common::trim_unicode_whitespace(decoded));
}

std::optional<std::string> ffi_optional_arg(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string decoded = common::utf8_lossy(std::string_view(value, std::strlen(value)));
  // An empty or blank argument comes back as a present, empty string, distinct from null.
  return std::string(common::trim_unicode_whitespace(decoded));
}

}  // namespace tolvo::bridge::ffi
