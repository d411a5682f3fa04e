// Installation of FFmpeg, FFprobe and FFplay into the managed tools folder,
// where the tool resolution looks first.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace tolvo::helper::media {

// The managed tools folder, created with any missing parents. Error:
// "create managed tools dir failed: " + the system's text.
[[nodiscard]] common::Result<std::filesystem::path> managed_tools_bin_dir();

// Copies a program into place with mode 0755. The copy goes to a private
// sibling first and is renamed over `destination`, so a failed copy never
// leaves a truncated program where transcodes look for it. Errors:
// "source binary missing: <src>", "copy <src> -> <dst> failed: ...",
// "chmod <dst> failed: ...".
[[nodiscard]] common::Status install_copy_binary(const std::filesystem::path& source,
                                                 const std::filesystem::path& destination);

// "brew" for an empty mode; otherwise the mode trimmed and ASCII-lowered.
[[nodiscard]] std::string normalise_install_mode(std::string_view mode);

}  // namespace tolvo::helper::media
