// What the transcription hands to the video log: the cleaned transcript and the
// times found in the picture. Plain values, built once on the job thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::helper::speech {

// One word of a kept segment.
struct WordToken {
  std::string text;  // trimmed, never empty
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  double p = 0.0;  // 0 when whisper-cli gave no probability
};

// One kept segment of the transcript.
struct Segment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::string text;  // cleaned, single-spaced, never empty
  std::vector<WordToken> tokens;
};

// The cleaned transcript, segments in time order.
struct ParsedWhisper {
  std::optional<std::string> language;
  std::vector<Segment> segments;
};

// Times from the visual pre-pass, in seconds, each list in the order ffmpeg
// reported them; both empty when the pass did not run.
struct VisualSignals {
  std::vector<double> black_starts;
  std::vector<double> scene_changes;
};

}  // namespace tolvo::helper::speech
