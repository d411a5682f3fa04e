// How every export reads its text arguments: NUL-terminated, invalid UTF-8
// replaced by U+FFFD, Unicode white space trimmed at both ends.
#pragma once

#include <optional>
#include <string>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge::ffi {

// A null pointer fails with "<name> cannot be null".
[[nodiscard]] common::Result<std::string> ffi_cstr_arg(const char* value, const char* name);

// An optional argument: null means none and never fails.
[[nodiscard]] std::optional<std::string> ffi_optional_arg(const char* value);

}  // namespace tolvo::bridge::ffi
