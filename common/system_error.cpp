/*
 * Turns an errno value into an Error, with a code to branch on and a message for people.
 */
#include "common/system_error.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace tolvo::common {

Code code_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT:
      return Code::kNotFound;
    case EACCES:
    case EPERM:
      return Code::kPermissionDenied;
    default:
      return Code::kInternal;
  }
}

Error error_from_errno(int err, ErrnoText text) {
  // The generic category describes POSIX errno values, so err must be one of those.
  std::string message = std::generic_category().message(err);
  if (text == ErrnoText::kDescriptionAndNumber) message += " (os error " + std::to_string(err) + ")";
  return Error{code_from_errno(err), std::move(message)};
}

}  // namespace tolvo::common
