// The one translation of an operating-system error number into an Error:
// canonical code and the system's own description of the cause.
#pragma once

#include "common/result.h"

namespace tolvo::common {

// How the description is written: the system's text alone ("No such file or
// directory"), or followed by the number ("No such file or directory (os
// error 2)"), the form the transfer jobs' documents have always carried.
enum class ErrnoText { kDescription, kDescriptionAndNumber };

// ENOENT -> kNotFound, EACCES and EPERM -> kPermissionDenied, anything else
// kInternal.
[[nodiscard]] Code code_from_errno(int err) noexcept;

[[nodiscard]] Error error_from_errno(int err, ErrnoText text = ErrnoText::kDescription);

}  // namespace tolvo::common
