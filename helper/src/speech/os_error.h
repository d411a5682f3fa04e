// The system's description of an error the way the plug-in reads it in the
// documents: the description, then " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace tolvo::helper::speech {

[[nodiscard]] std::string os_error_text(int err);
[[nodiscard]] inline std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace tolvo::helper::speech
