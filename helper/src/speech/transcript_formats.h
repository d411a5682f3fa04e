// The four transcript files built from the cleaned transcript: plain text, a
// compact JSON transcript, SubRip and WebVTT. Pure functions of their inputs;
// records/output_formats.def ties each to its format's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "helper/src/speech/speech_types.h"

namespace tolvo::helper::speech {

// "HH:MM:SS,mmm"; hours are not limited (100 hours take three digits).
[[nodiscard]] std::string format_ts_srt(std::uint64_t ms);
// The same with "." before the milliseconds.
[[nodiscard]] std::string format_ts_vtt(std::uint64_t ms);

// Each segment's text and a line feed.
[[nodiscard]] std::string render_text(const ParsedWhisper& transcript);
// {"duration_s","full_text","language","model","segments":[{"end","start","text"}]},
// compact, times in seconds, no final line feed.
[[nodiscard]] std::string render_json(const ParsedWhisper& transcript, std::string_view model);
// Numbered blocks from 1, each ending in a blank line.
[[nodiscard]] std::string render_srt(const ParsedWhisper& transcript);
// "WEBVTT", a blank line, then one cue per segment without numbers.
[[nodiscard]] std::string render_vtt(const ParsedWhisper& transcript);

// The model file's name without its last extension and without leading
// "ggml-" (repeatedly): "/m/ggml-medium.bin" -> "medium"; "unknown" when the
// path has no file name or it is not UTF-8.
[[nodiscard]] std::string model_name(std::string_view model_path);

}  // namespace tolvo::helper::speech
