// How the extension's answers read to a shell user: the one translation from
// the errors the extension hands the system (File Provider, Cocoa and POSIX
// domains) to errno values.
#pragma once

#include "platform/fileprovider/ns_error.h"

namespace tolvo::extension::mount {

// A positive errno value for `error`. The extension wraps every bridge
// failure as an unreachable-server error, which reads as EIO: whether a name
// exists is learnt from enumerations, never from the text of a failure.
[[nodiscard]] int errno_for(const platform::fileprovider::NSError& error) noexcept;

}  // namespace tolvo::extension::mount
