/*
 * Gives each Code a fixed lower-case text through a single switch.
 */
#include "common/result.h"

namespace tolvo::common {

const char* code_name(Code code) noexcept {
  switch (code) {
    case Code::kInvalidArgument: return "invalid_argument";
    case Code::kNotFound: return "not_found";
    case Code::kPermissionDenied: return "permission_denied";
    case Code::kUnauthenticated: return "unauthenticated";
    case Code::kUnavailable: return "unavailable";
    case Code::kFailedPrecondition: return "failed_precondition";
    case Code::kCancelled: return "cancelled";
    case Code::kDeadlineExceeded: return "deadline_exceeded";
    case Code::kDataLoss: return "data_loss";
    case Code::kInternal: return "internal";
  }
  // Reached only by a value outside the listed codes; with no default label above, compilers can
  // warn when a new enumerator lacks a case.
  return "unknown";
}

}  // namespace tolvo::common
