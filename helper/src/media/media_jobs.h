// The FFmpeg jobs of tolvo-helper as the entry and the start-up hook run them.
//
// Every windowed job takes over its record, deletes the record's argument
// file first (when "args_path" names the file the job was started with, see
// argument_file.h), waits for the page, sends
// "upload:progress" events and ends through the job frame: its documents
// (parent folders created), "upload:done", the linger and the exit. Each runs
// on the calling thread.
#pragma once

#include "helper/src/jobs/job_frame.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::media {

// --video-metadata: ffprobe's JSON description of "input_path" written to
// "result_path". No window, no event, no wait; a result that cannot be
// written (or whose path is the input) is said on standard error.
void run_video_metadata_mode(records::VideoMetadataArgs args);

// --transcode: one input to one output with FFmpeg; status document at
// "status_path" after every progress block, final document at both paths.
// Both transcodes refuse, before anything is written, an input that is not a
// regular file, an output naming an FFmpeg protocol, and a path they would
// write that is one of their inputs (path_checks.h); no document is written
// over an input.
void run_transcode_mode(records::TranscodeArgs args, jobs::JobContext& context);

// --transcode-advanced: several inputs and outputs and an optional filter graph.
void run_advanced_transcode_mode(records::AdvancedTranscodeArgs args, jobs::JobContext& context);

// --install-ffmpeg-tools: FFmpeg, FFprobe and FFplay into the managed tools
// folder, from Homebrew or from HTTPS downloads.
void run_install_ffmpeg_tools_mode(records::InstallFfmpegToolsArgs args, jobs::JobContext& context);

// The three windowed kinds for the start-up hook. Their failure endings keep
// the job's own document shape: a transcode's error document (with "job_id"
// and both paths) at both paths, the install's (with "mode") at "result_path".
[[nodiscard]] jobs::Job<records::TranscodeArgs> transcode_job();
[[nodiscard]] jobs::Job<records::AdvancedTranscodeArgs> advanced_transcode_job();
[[nodiscard]] jobs::Job<records::InstallFfmpegToolsArgs> ffmpeg_tools_job();

}  // namespace tolvo::helper::media
