// The "upload:progress" events of the media and install jobs. Both send to
// every window and ignore a failed send; a null handle sends nothing.
#pragma once

#include <string_view>

#include "common/json.h"
#include "platform/shell/app_handle.h"

namespace tolvo::helper::media {

// {"bytes_sent", "fps", "kind": "transcode", "percent", "speed", "total": 100}
[[nodiscard]] common::Json transcode_progress_payload(std::string_view fps, std::string_view speed,
                                                      double percentage);
void emit_transcode_progress(platform::shell::AppHandle* app, std::string_view fps, std::string_view speed,
                             double percentage);

// {"bytes_sent", "kind": "install", "percent", "step", "total": 100}
[[nodiscard]] common::Json install_progress_payload(std::string_view step, double percentage);
void emit_install_progress(platform::shell::AppHandle* app, std::string_view step, double percentage);

}  // namespace tolvo::helper::media
