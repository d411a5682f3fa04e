/*
 * Each renderer walks the segments once, in their given order, and returns the whole file as one
 * string; writing it to disk is left to the caller. Times stay whole milliseconds until they are
 * printed: the subtitle formats share one timestamp routine that differs only in its fraction
 * separator, while JSON gets fractional seconds. Without segments the text and SubRip results are
 * empty, and WebVTT is its header alone.
 */
#include "helper/src/speech/transcript_formats.h"

#include <cstdio>

#include "common/json.h"
#include "helper/src/speech/path_names.h"

namespace tolvo::helper::speech {
namespace {

// Each unit is taken from the remainder of the next larger one: 3,723,004 ms gives 1 h, 2 min, 3 s
// and 4 ms, so "01:02:03,004" with a comma.
std::string format_ts(std::uint64_t ms, char fraction_separator) {
  const std::uint64_t hours = ms / 3'600'000;
  const unsigned minutes = static_cast<unsigned>((ms % 3'600'000) / 60'000);
  const unsigned seconds = static_cast<unsigned>((ms % 60'000) / 1000);
  const unsigned millis = static_cast<unsigned>(ms % 1000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02u:%02u%c%03u", static_cast<unsigned long long>(hours), minutes, seconds,
                fraction_separator, millis);
  return buf;
}

double seconds(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }

}  // namespace

std::string format_ts_srt(std::uint64_t ms) { return format_ts(ms, ','); }
std::string format_ts_vtt(std::uint64_t ms) { return format_ts(ms, '.'); }

std::string render_text(const ParsedWhisper& transcript) {
  std::string out;
  for (const auto& s : transcript.segments) {
    out += s.text;
    out += '\n';
  }
  return out;
}

std::string render_json(const ParsedWhisper& transcript, std::string_view model) {
  using common::Json;
  Json segments = Json::array();
  std::string full_text;
  for (const auto& s : transcript.segments) {
    segments.push_back(Json{{"end", seconds(s.end_ms)}, {"start", seconds(s.start_ms)}, {"text", s.text}});
    // Testing the text so far, not the index, keeps a space from leading when the first segments
    // are empty.
    if (!full_text.empty()) full_text += ' ';
    full_text += s.text;
  }
  // The last segment's end counts as the duration; the empty check must come first, since back()
  // needs an element.
  const Json duration =
      transcript.segments.empty() ? Json(nullptr) : Json(seconds(transcript.segments.back().end_ms));
  return common::dump_compact(Json{{"duration_s", duration},
                                   {"full_text", std::move(full_text)},
                                   {"language", transcript.language ? Json(*transcript.language) : Json(nullptr)},
                                   {"model", model},
                                   {"segments", std::move(segments)}});
}

std::string render_srt(const ParsedWhisper& transcript) {
  std::string out;
  std::size_t n = 0;
  for (const auto& s : transcript.segments) {
    out += std::to_string(++n);
    out += '\n';
    out += format_ts_srt(s.start_ms) + " --> " + format_ts_srt(s.end_ms);
    out += '\n';
    out += s.text;
    out += "\n\n";
  }
  return out;
}

std::string render_vtt(const ParsedWhisper& transcript) {
  std::string out = "WEBVTT\n\n";
  for (const auto& s : transcript.segments) {
    out += format_ts_vtt(s.start_ms) + " --> " + format_ts_vtt(s.end_ms);
    out += '\n';
    out += s.text;
    out += "\n\n";
  }
  return out;
}

std::string model_name(std::string_view model_path) {
  auto name = file_name_utf8(std::filesystem::path(std::string(model_path)));
  if (!name) return "unknown";
  // The stem: a name that is only a leading dot and a word keeps its dot.
  const auto dot = name->rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? *name : name->substr(0, dot);
  // A view into stem, so stem must outlive the loop; "ggml-.bin" ends as an empty name, not
  // "unknown".
  std::string_view rest = stem;
  while (rest.starts_with("ggml-")) rest.remove_prefix(5);
  return std::string(rest);
}

}  // namespace tolvo::helper::speech
