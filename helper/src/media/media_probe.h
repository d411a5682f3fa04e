// ffprobe's JSON description of a media file.
#pragma once

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace tolvo::helper::media {

// Runs the resolved FFprobe with "-v quiet -print_format json -show_format
// -show_streams <input>" to its end (no time limit, no cancellation). Errors:
// "launch FFprobe failed: " + system text; "FFprobe failed: " + its trimmed
// standard error; "parse FFprobe JSON failed: " + the reader's complaint.
[[nodiscard]] common::Result<common::Json> run_ffprobe_json(const std::string& input_path,
                                                            const std::optional<std::string>& ffprobe_path);

}  // namespace tolvo::helper::media
