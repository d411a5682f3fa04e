// The FFmpeg jobs of tolvo-helper as the entry and the start-up hook run them.
//
// Every job takes over its record, deletes the record's argument file first
// (when it names one) and writes its documents with write_json_atomic. With an
// application handle a job waits 1 s before its first event, sends
// "upload:progress" events and ends with "upload:done"; with auto-exit it then
// waits 600 ms after a success and 3000 ms otherwise (through the handle's
// sleep seam), asks the handle to exit with code 0 and returns. With a null
// handle it sends nothing, does not wait and returns after its last document.
// Each runs on the calling thread and never throws.
#pragma once

#include "common/cancel_token.h"
#include "helper/src/records/records.h"
#include "platform/shell/app_handle.h"

namespace tolvo::helper::media {

// --video-metadata: ffprobe's JSON description of "input_path" written to
// "result_path". No window, no event, no wait.
void run_video_metadata_mode(records::VideoMetadataArgs args);

// --transcode: one input to one output with FFmpeg; status document at
// "status_path" after every progress block, final document at both paths.
void run_transcode_mode(records::TranscodeArgs args, platform::shell::AppHandle* app, common::CancelToken token,
                        bool auto_exit);

// --transcode-advanced: several inputs and outputs and an optional filter graph.
void run_advanced_transcode_mode(records::AdvancedTranscodeArgs args, platform::shell::AppHandle* app,
                                 common::CancelToken token, bool auto_exit);

// --install-ffmpeg-tools: FFmpeg, FFprobe and FFplay into the managed tools
// folder, from Homebrew or from HTTPS downloads.
void run_install_ffmpeg_tools_mode(records::InstallFfmpegToolsArgs args, platform::shell::AppHandle* app,
                                   common::CancelToken token, bool auto_exit);

}  // namespace tolvo::helper::media
