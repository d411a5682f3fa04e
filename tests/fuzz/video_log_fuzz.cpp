// fuzz-links: tolvo_helper_speech
// Transcript texts and ffmpeg's lines come from other programs: the builder,
// the document and the line parsers must take any text and any times (out of
// order, overlapping, at the ends of the range) without a crash, hang or leak,
// and the document must stay valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "helper/src/speech/video_log_builder.h"
#include "helper/src/speech/visual_signals.h"

namespace {

// Reads small numbers and texts off the input, in turn.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t time() {
    const std::uint8_t b = byte();
    if (b == 0xFF) return UINT64_MAX;
    return static_cast<std::uint64_t>(b) * 250 + byte();
  }
  std::string text() {
    const std::size_t n = byte() % 24;
    std::string out;
    for (std::size_t i = 0; i < n && !empty(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo::helper::records;
  using namespace tolvo::helper::speech;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)parse_blackdetect_start(line);
  (void)parse_metadata_pts_time(line);

  Input in(data, size);
  VideoLogConfig settings;
  settings.boundaryMode = static_cast<BoundaryMode>(in.byte() % 8);
  settings.pauseThresholdSeconds = in.byte() / 50.0;
  settings.minBlockSeconds = in.byte() / 10.0;
  settings.maxBlockSeconds = in.byte() / 5.0;
  settings.frameRate = (in.byte() - 20) / 2.0;
  settings.visualBoundaryMinSilenceSeconds = in.byte() / 100.0;
  settings.timecodeStart = in.text();
  ParsedWhisper transcript;
  VisualSignals signals;
  while (!in.empty()) {
    switch (in.byte() % 4) {
      case 0:
        signals.black_starts.push_back(static_cast<double>(in.time()) / 1000.0);
        break;
      case 1:
        signals.scene_changes.push_back(static_cast<double>(in.time()) / 1000.0 - 1.0);
        break;
      default: {
        Segment seg;
        seg.start_ms = in.time();
        seg.end_ms = in.time();
        seg.text = in.text();
        for (std::size_t n = in.byte() % 6; n > 0 && !in.empty(); --n) {
          seg.tokens.push_back({in.text(), in.time(), in.time(), in.byte() / 200.0});
        }
        transcript.segments.push_back(std::move(seg));
      }
    }
  }
  const std::string doc = video_log_json(transcript, "m", "s", settings, signals);
  if (!tolvo::common::is_valid_utf8(doc) || doc.size() < 2) __builtin_trap();
  return 0;
}
