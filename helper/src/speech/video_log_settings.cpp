/*
 * Turns a partly filled video-log record into a complete set of settings, and derives a fallback
 * source name from the transcription input. The boundary mode is settled first, because it picks
 * the preset row that supplies defaults for pauses, block lengths, scene threshold and detection
 * switches. The source name is worked out separately and passed in by the caller. Nothing is kept
 * between calls.
 */
#include "helper/src/speech/video_log_settings.h"

#include <variant>
#include <vector>

#include "common/text.h"

namespace tolvo::helper::speech {

using records::VideoLogConfig;
using records::BoundaryMode;
using records::TranscribeInputPath;
using records::TranscribeInputS3;
using records::TranscribeInput;

namespace {

// The last component of a slash-separated path when it is a name: empty and
// "." components do not count ("a/b/." ends in "b"), ".." and the root are no
// names.
std::optional<std::string_view> file_name_of(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(i, slash - i);
    // Only a leading "." stands for anything (the current folder).
    if (!part.empty() && (part != "." || i == 0)) last = part;
    // Steps past the slash; after a trailing one `i` equals the size, where substr still yields an
    // empty part, and the next step ends the loop.
    i = slash + 1;
  }
  // Tested only on the final candidate, so "a/.." gives no name rather than falling back to "a".
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

}  // namespace

BoundaryPreset boundary_preset(BoundaryMode mode) noexcept {
  switch (mode) {
    case BoundaryMode::kAuto:
      // Values follow the field order of BoundaryPreset: pause, shortest block, longest block,
      // scene threshold, black, scenes.
      return {1.2, 8, 90, 0.4, true, true};
    case BoundaryMode::kVideoFadeToBlack:
      return {1.2, 8, 90, 0.4, true, false};
    case BoundaryMode::kSceneChange:
      return {1.2, 8, 90, 0.4, false, true};
    case BoundaryMode::kConservative:
      return {2.0, 15, 120, 0.4, true, false};
    case BoundaryMode::kAggressive:
      return {0.5, 3, 45, 0.3, true, true};
    case BoundaryMode::kNone:
    case BoundaryMode::kSpeakerChange:
    case BoundaryMode::kTopicShift:
      break;
  }
  return {1.2, 8, 90, 0.4, false, false};
}

EffectiveConfig effective(const VideoLogConfig& config, std::string_view source_name) {
  const BoundaryMode mode = config.boundaryMode.value_or(BoundaryMode::kAuto);
  const BoundaryPreset preset = boundary_preset(mode);
  EffectiveConfig e;
  e.boundary_mode = mode;
  // Trimming only decides whether the text is blank; a kept source retains its surrounding
  // whitespace.
  if (config.source && !common::trim_unicode_whitespace(*config.source).empty()) {
    e.source = *config.source;
  } else {
    e.source = std::string(source_name);
  }
  e.timecode_start = config.timecodeStart.value_or("00:00:00:00");
  e.frame_rate = config.frameRate.value_or(29.97);
  // An explicit zero counts as set. Conservative mode with only maxBlockSeconds = 60 gives pause
  // 2.0, minimum 15, maximum 60.
  e.pause_threshold_seconds = config.pauseThresholdSeconds.value_or(preset.pause_threshold_seconds);
  e.min_block_seconds = config.minBlockSeconds.value_or(preset.min_block_seconds);
  e.max_block_seconds = config.maxBlockSeconds.value_or(preset.max_block_seconds);
  e.scene_threshold = config.sceneThreshold.value_or(preset.scene_threshold);
  e.black_min_duration_seconds = config.blackMinDurationSeconds.value_or(0.4);
  e.visual_boundary_min_silence_seconds = config.visualBoundaryMinSilenceSeconds.value_or(0.4);
  // Only "auto" lets the record switch detections; every other mode is its
  // preset, so that "none" really means no visual pass.
  if (mode == BoundaryMode::kAuto) {
    e.detect_black = config.detectBlack.value_or(preset.detect_black);
    e.detect_scenes = config.detectScenes.value_or(preset.detect_scenes);
  } else {
    // A detectBlack of true is ignored here under kSceneChange, though sceneThreshold above still
    // applies.
    e.detect_black = preset.detect_black;
    e.detect_scenes = preset.detect_scenes;
  }
  return e;
}

std::string video_log_source_name(const TranscribeInput& input) {
  // The key is returned whole, slashes included, without the UTF-8 replacement applied to paths.
  if (const auto* s3 = std::get_if<TranscribeInputS3>(&input)) return s3->key;
  const std::string& path = std::get<TranscribeInputPath>(input).value;
  const auto name = file_name_of(path);
  return common::utf8_lossy(name ? *name : std::string_view(path));
}

}  // namespace tolvo::helper::speech
