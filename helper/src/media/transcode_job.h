// What the two transcode jobs share: one FFmpeg run described as a plan, the
// documents it writes and the events it sends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::media {

struct TranscodePlan {
  std::string job_id;
  std::string input_path;   // shown in the documents
  std::string output_path;  // shown in the documents
  std::vector<std::string> inputs;   // as the record gives them
  std::vector<std::string> outputs;  // as the record gives them
  // Whether FFmpeg is told to replace existing outputs ("-y").
  bool overwrites_outputs = false;
  std::optional<std::string> probe_input;
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> ffprobe_path;
  std::optional<std::string> args_path;
  std::optional<std::string> argument_file;
  std::string status_path;
  std::string result_path;
  // FFmpeg's arguments after the program name, given what it is told for
  // each output, in order.
  std::function<std::vector<std::string>(const std::vector<std::string>& output_arguments)> ffmpeg_args;
  // Keys every document but the launch failure carries (advanced job).
  common::Json extra_keys = common::Json::object();
};

// The FFmpeg arguments of the single transcode: "-hide_banner -y -i <input>
// <trimmed args> -progress pipe:1 -nostats <output>". Each path is one that
// FFmpeg reads as a local file only (ffmpeg_paths.h); the output's is given.
[[nodiscard]] std::vector<std::string> transcode_ffmpeg_args(const records::TranscodeArgs& args,
                                                             const std::string& output_argument);
// The advanced command: global args, inputs, the filter graph (untrimmed),
// the progress options, then each output's args and what FFmpeg is told for
// it. No "-y".
[[nodiscard]] std::vector<std::string> advanced_ffmpeg_args(const records::AdvancedTranscodeArgs& args,
                                                            const std::vector<std::string>& output_arguments);
// "name" for one output (its file name, or "output"), else "<n> outputs".
[[nodiscard]] std::string advanced_display_name(const std::vector<records::AdvancedOutputSpec>& outputs);

[[nodiscard]] TranscodePlan plan_transcode(records::TranscodeArgs args);
[[nodiscard]] TranscodePlan plan_advanced_transcode(records::AdvancedTranscodeArgs args);

}  // namespace tolvo::helper::media
