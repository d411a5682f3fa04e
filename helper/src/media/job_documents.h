// The status and result documents of the media jobs, and the removal of the
// partial outputs a failed or cancelled FFmpeg run leaves behind.
#pragma once

#include <filesystem>
#include <optional>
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

// The outputs of an FFmpeg run that may be removed after it fails: those that
// did not exist before it started, and never one that names an input. Taken
// before FFmpeg starts, so a user's existing file is never deleted.
class OutputGuard {
 public:
  OutputGuard(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);
  [[nodiscard]] const std::vector<std::string>& removable() const noexcept { return removable_; }
  // "output <o> is the same file as input <i>" when an output names an
  // existing input under any spelling (or link): FFmpeg only recognises the
  // identical text and would otherwise truncate the input it is reading.
  [[nodiscard]] const std::optional<std::string>& input_clash() const noexcept { return input_clash_; }

 private:
  std::vector<std::string> removable_;
  std::optional<std::string> input_clash_;
};

}  // namespace tolvo::helper::media
