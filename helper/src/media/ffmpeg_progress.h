// FFmpeg's "-progress pipe:1" blocks and ffprobe's description, turned into
// the percentage the transcode jobs report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tolvo::helper::media {

// key=value lines, both sides trimmed; a repeated key keeps its last value.
using KeyValueMap = std::map<std::string, std::string, std::less<>>;

struct ProbeTotals {
  std::optional<double> total_frames;              // > 0 when present
  std::optional<std::uint64_t> total_duration_ms;  // > 0 when present
};

struct ProgressPayload {
  std::string progress;  // "0.000" to "100.000"
  std::string fps;
  std::string speed;
};

[[nodiscard]] KeyValueMap parse_ffmpeg_kv_lines(std::string_view text);

// Nothing when neither the frame count nor an elapsed time gives a fraction.
[[nodiscard]] std::optional<ProgressPayload> parse_ffmpeg_progress_payload(const KeyValueMap& block,
                                                                           const ProbeTotals& totals);
[[nodiscard]] std::optional<ProgressPayload> parse_ffmpeg_progress_payload(std::string_view block_text,
                                                                           const ProbeTotals& totals);

// Frames from the first video stream's "nb_frames"; duration from
// format.duration, else that stream's "duration" (strings, as ffprobe writes).
[[nodiscard]] ProbeTotals probe_totals(const common::Json& probe);

// "%.3f" of a percentage; the text the documents carry.
[[nodiscard]] std::string format_progress(double percentage);

}  // namespace tolvo::helper::media
