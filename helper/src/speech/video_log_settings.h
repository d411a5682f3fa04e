// The video log's settings made whole: every key the argument record leaves
// out is filled from the preset of the chosen boundary mode or from a fixed
// default. The pre-pass reads the detection switches and visual thresholds,
// the builder the rest; both compute them from the same inputs.
#pragma once

#include <string>
#include <string_view>

#include "helper/src/records/records.h"

namespace tolvo::helper::speech {

struct EffectiveConfig {
  std::string source;
  std::string timecode_start;
  double frame_rate = 29.97;
  double pause_threshold_seconds = 0;
  double min_block_seconds = 0;
  double max_block_seconds = 0;
  double black_min_duration_seconds = 0.4;
  double scene_threshold = 0;
  double visual_boundary_min_silence_seconds = 0.4;
  bool detect_black = false;
  bool detect_scenes = false;
  records::BoundaryMode boundary_mode = records::BoundaryMode::kAuto;
};

// One row of the preset table.
struct BoundaryPreset {
  double pause_threshold_seconds;
  double min_block_seconds;
  double max_block_seconds;
  double scene_threshold;
  bool detect_black;
  bool detect_scenes;
};

[[nodiscard]] BoundaryPreset boundary_preset(records::BoundaryMode mode) noexcept;

// The settings of `config` (every key absent when the record has none), with
// `source_name` standing in for an absent or blank "source". Values pass
// unchecked: the builder and the timecode decide what a zero frame rate or a
// malformed timecode start means. Pure; never fails.
[[nodiscard]] EffectiveConfig effective(const records::VideoLogConfig& config, std::string_view source_name);

// The name the video log gives its source when the record names none: the
// input file's name (not its whole path) as UTF-8, invalid bytes replaced; the
// whole path text when it ends in no name ("/", ".."); an S3 input's key.
[[nodiscard]] std::string video_log_source_name(const records::TranscribeInput& input);

}  // namespace tolvo::helper::speech
