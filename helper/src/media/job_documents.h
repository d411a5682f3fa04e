// The status and result documents of the media jobs, and the removal of the
// partial outputs a failed or cancelled FFmpeg run leaves behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace tolvo::helper::media {

struct CleanupOutcome {
  std::vector<std::string> removed;
  std::vector<std::string> errors;
};

// Removes each listed path (trimmed, blanks and repeats skipped) that is a
// file or a symbolic link; a folder is refused, a missing path skipped.
[[nodiscard]] CleanupOutcome cleanup_partial_output_paths(const std::vector<std::string>& paths);

// Adds "cleaned_output_paths" / "cleanup_errors" to an object for the lists
// that are not empty; anything but an object is left alone.
void attach_cleanup_metadata(common::Json& document, const CleanupOutcome& outcome);

}  // namespace tolvo::helper::media
