// Failures of bridge operations are common::Error values. Only one distinction
// matters inside the library: the not-found kind (Code::kNotFound), which
// stat_item and download_object look at; every other code is a general
// failure. Only the message ever reaches the caller of an export.
#pragma once

#include <string>

#include "common/result.h"

namespace tolvo::bridge {

using common::Code;
using common::Error;
using common::Result;
using common::Status;

[[nodiscard]] inline std::unexpected<Error> not_found(std::string message) {
  return common::fail(Code::kNotFound, std::move(message));
}

[[nodiscard]] inline std::unexpected<Error> general(Code code, std::string message) {
  // kNotFound is reserved for the not-found kind.
  if (code == Code::kNotFound) code = Code::kFailedPrecondition;
  return common::fail(code, std::move(message));
}

[[nodiscard]] inline bool is_not_found(const Error& e) noexcept { return e.code == Code::kNotFound; }

}  // namespace tolvo::bridge
