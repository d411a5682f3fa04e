// Where a mount keeps the staging copies of files being written: one private
// folder per running mount in the temporary folder, named
// "tolvo-mount-<pid>-XXXXXX" so that a later mount can tell whose it is. A
// mount that ends normally removes its own; one that was killed cannot, and
// the next mount removes it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/private_temp_dir.h"
#include "common/result.h"

namespace tolvo::extension::mount {

// The folder of this process in `temp_dir`. Errors: those of
// PrivateTempDir::create.
[[nodiscard]] common::Result<common::PrivateTempDir> make_staging_folder(const std::filesystem::path& temp_dir);

// The process whose staging folder has this name, or nothing when the name
// is not one this program gives.
[[nodiscard]] std::optional<pid_t> staging_folder_owner(std::string_view name);

// Removes, with what they hold, the staging folders in `temp_dir` whose
// process is gone; returns how many. Only folders named as above and owned by
// this user are considered; one whose process still runs, or may, stays.
std::size_t remove_abandoned_staging_folders(const std::filesystem::path& temp_dir);

}  // namespace tolvo::extension::mount
