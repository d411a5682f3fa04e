// Copies a file so that readers of the target see the old file or the whole
// new one: the bytes go to a private sibling temporary file that is then
// renamed over the target.
#pragma once

#include <filesystem>
#include <string>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge {

// The error message is the system's description of the fault.
[[nodiscard]] Status copy_file_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

}  // namespace tolvo::bridge
