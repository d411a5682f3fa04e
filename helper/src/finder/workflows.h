// Installs and removes the Finder Services workflow that starts the hand-off.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace tolvo::helper::finder::workflows {

// true: already installed (identical), nothing copied; false: just installed.
// Refreshes the Services menu after either answer, never after an error.
[[nodiscard]] common::Result<bool> install_workflow(const std::string& name, const std::string& label);

// The work of install_workflow once the folders and the executable are known.
[[nodiscard]] common::Result<bool> install_workflow_to(const std::string& name, const std::string& label,
                                                       const std::filesystem::path& template_dir,
                                                       const std::filesystem::path& services_dir,
                                                       const std::string& exe_path);

// true: nothing was installed; false: removed.
[[nodiscard]] common::Result<bool> uninstall_workflow(const std::string& name);

// Folders and regular files, permission bits kept; symbolic links and special
// files skipped. The first failure ends the copy.
[[nodiscard]] common::Status copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tolvo::helper::finder::workflows
