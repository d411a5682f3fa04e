// fuzz-links: tolvo_helper_speech
// The transcript comes from an outside program: any byte string must give a
// transcript or one error, never a crash, hang or leak; and whatever is kept
// must hold what the outputs rely on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "helper/src/speech/transcript_formats.h"
#include "helper/src/speech/whisper_transcript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tolvo::helper::speech;
  auto parsed = parse_whisper_json(text);
  if (!parsed) {
    if (!parsed.error().message.starts_with("parse whisper JSON: ")) __builtin_trap();
    return 0;
  }
  for (const auto& s : parsed->segments) {
    // Kept text is never empty, never has blanks at its ends, never two in a row.
    if (s.text.empty() || s.text.front() == ' ' || s.text.back() == ' ') __builtin_trap();
    if (s.text.find("  ") != std::string::npos) __builtin_trap();
    for (const auto& w : s.tokens) {
      if (w.text.empty() || w.text.front() == '[' || w.text.front() == '(') __builtin_trap();
    }
  }
  // The outputs are built from any kept transcript without failing.
  (void)render_srt(*parsed);
  (void)render_vtt(*parsed);
  (void)render_json(*parsed, "base");
  return 0;
}
