// The "upload:progress" events of the media and install jobs, sent to every
// window through the job's context (a failed send is ignored).
#pragma once

#include <string_view>

#include "common/json.h"
#include "helper/src/jobs/job_context.h"

namespace tolvo::helper::media {

// {"bytes_sent", "fps", "kind": "transcode", "percent", "speed", "total": 100}
[[nodiscard]] common::Json transcode_progress_payload(std::string_view fps, std::string_view speed,
                                                      double percentage);
void emit_transcode_progress(jobs::JobContext& context, std::string_view fps, std::string_view speed,
                             double percentage);

// {"bytes_sent", "kind": "install", "percent", "step", "total": 100}
[[nodiscard]] common::Json install_progress_payload(std::string_view step, double percentage);
void emit_install_progress(jobs::JobContext& context, std::string_view step, double percentage);

}  // namespace tolvo::helper::media
