// Failures of bridge operations are common::Error values. Only one distinction
// matters: the not-found kind (common::Code::kNotFound), made only here, for
// an object, item or folder the bucket does not have. stat_item and
// download_object look at it, and the envelope tells it to the caller
// ("not_found":true), so that "already gone" can be told from a refusal or a
// network failure; every other code is a general failure and reaches the
// caller as its message alone.
#pragma once

#include <string>

#include "common/result.h"

namespace tolvo::bridge::core {

[[nodiscard]] inline std::unexpected<common::Error> not_found(std::string message) {
  return common::fail(common::Code::kNotFound, std::move(message));
}

[[nodiscard]] inline std::unexpected<common::Error> general(common::Code code, std::string message) {
  // kNotFound is reserved for the not-found kind.
  if (code == common::Code::kNotFound) code = common::Code::kFailedPrecondition;
  return common::fail(code, std::move(message));
}

[[nodiscard]] inline bool is_not_found(const common::Error& e) noexcept { return e.code == common::Code::kNotFound; }

}  // namespace tolvo::bridge::core
