/*
 * Works out how far an FFmpeg run has come by setting a progress block against the totals ffprobe
 * gave. One path reads the totals from the probe's JSON, the other splits a block into a key-value
 * map, and the payload function brings the two together. It tries the frame count first and falls
 * back to elapsed time. A field that cannot be parsed gives an empty optional, so the next source
 * is tried instead of the block failing at once.
 */
#include "helper/src/media/ffmpeg_progress.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/text.h"

namespace tolvo::helper::media {
namespace {

using common::parse_float;

// The largest 64-bit value, 2^64 - 1, has no exact double, so the range check compares with 2^64
// itself.
constexpr double kU64Limit = 18446744073709551616.0;  // 2^64

// Digits with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  // from_chars does not accept a leading plus, so it is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses trailing text such as "12x"; an overflowing number is refused through
  // ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Optional sign, then digits.
std::optional<std::int64_t> parse_signed(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars reads a minus itself, so without this "+-5" would pass as -5.
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Rounded half away from zero and saturated to the unsigned 64-bit range.
std::uint64_t round_saturating(double v) {
  const double r = std::round(v);
  // Written as a negation so that NaN, which compares false, also gives 0.
  if (!(r > 0)) return 0;
  if (r >= kU64Limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// The returned view points into the map's entry and holds only while that entry is unchanged.
std::optional<std::string_view> lookup(const KeyValueMap& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Splits at the colons and needs exactly three parts: "00:01:02.5" is 62.5 seconds and gives
// 62500.
std::optional<std::uint64_t> elapsed_from_out_time(std::string_view value) {
  value = common::trim_unicode_whitespace(value);
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t colon = value.find(':');
    parts.push_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  if (parts.size() != 3) return std::nullopt;
  const auto hours = parse_unsigned(parts[0]);
  const auto minutes = parse_unsigned(parts[1]);
  const auto seconds = parse_float(parts[2]);
  if (!hours || !minutes || !seconds) return std::nullopt;
  const double sum = static_cast<double>(*minutes) * 60.0 + static_cast<double>(*hours) * 3600.0 + *seconds;
  // A negative time is refused rather than turned into 0, so that elapsed_ms goes on to its next
  // key.
  if (!std::isfinite(sum) || std::signbit(sum)) return std::nullopt;
  return round_saturating(sum * 1000.0);
}

std::optional<std::uint64_t> elapsed_ms(const KeyValueMap& map, std::uint64_t total_ms) {
  if (auto v = lookup(map, "out_time")) {
    if (auto ms = elapsed_from_out_time(*v)) return ms;
  }
  if (auto v = lookup(map, "out_time_us")) {
    // Whole milliseconds, cut off rather than rounded: 1999 microseconds give 1.
    if (auto us = parse_signed(*v); us && *us >= 0) return static_cast<std::uint64_t>(*us) / 1000;
  }
  if (auto v = lookup(map, "out_time_ms")) {
    if (auto raw = parse_signed(*v); raw && *raw >= 0) {
      // FFmpeg writes microseconds under this key; a value no larger than ten
      // times the duration is taken as the milliseconds its name promises.
      const auto value = static_cast<std::uint64_t>(*raw);
      // Checked first because total_ms * 10 would wrap. For a total of 60000, a value up to 600000
      // counts as milliseconds, while 30000000 is divided down to 30000.
      const bool product_overflows = total_ms > std::numeric_limits<std::uint64_t>::max() / 10;
      if (product_overflows || value <= total_ms * 10) return value;
      return value / 1000;
    }
  }
  return std::nullopt;
}

}  // namespace

KeyValueMap parse_ffmpeg_kv_lines(std::string_view text) {
  KeyValueMap map;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a line feed the rest of the text is consumed, which ends the loop after the last
    // line.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = common::trim_unicode_whitespace(line);
    // The first "=" divides the line, so a value may itself contain "=".
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string_view::npos) continue;
    map.insert_or_assign(std::string(common::trim_unicode_whitespace(line.substr(0, eq))), std::string(common::trim_unicode_whitespace(line.substr(eq + 1))));
  }
  return map;
}

std::optional<ProgressPayload> parse_ffmpeg_progress_payload(const KeyValueMap& block, const ProbeTotals& totals) {
  std::optional<double> fraction;
  if (auto frame = lookup(block, "frame"); frame && totals.total_frames && *totals.total_frames > 0) {
    // Frame 250 of 1000 gives 0.25. A frame of 0 is still a fraction, so the elapsed time is then
    // not consulted.
    if (auto f = parse_float(*frame); f && std::isfinite(*f)) fraction = *f / *totals.total_frames;
  }
  if (!fraction && totals.total_duration_ms && *totals.total_duration_ms > 0) {
    if (auto ms = elapsed_ms(block, *totals.total_duration_ms)) {
      fraction = static_cast<double>(*ms) / static_cast<double>(*totals.total_duration_ms);
    }
  }
  if (!fraction) return std::nullopt;
  double percentage = *fraction * 100.0;
  // The fraction can leave the range, for instance when more frames are written than the probe
  // counted: 1010 of 1000 is shown as 100.
  if (percentage < 0) percentage = 0;
  if (percentage > 100) percentage = 100;
  return ProgressPayload{format_progress(percentage), std::string(lookup(block, "fps").value_or("0")),
                         std::string(lookup(block, "speed").value_or("0x"))};
}

std::optional<ProgressPayload> parse_ffmpeg_progress_payload(std::string_view block_text, const ProbeTotals& totals) {
  return parse_ffmpeg_progress_payload(parse_ffmpeg_kv_lines(block_text), totals);
}

ProbeTotals probe_totals(const common::Json& probe) {
  // Accepts a number only as a JSON string; a missing key, another type or a non-object gives
  // nothing.
  auto string_number = [](const common::Json& obj, const char* key) -> std::optional<double> {
    if (!obj.is_object()) return std::nullopt;
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return parse_float(it->get_ref<const std::string&>());
  };
  const common::Json* video = nullptr;
  if (probe.is_object()) {
    if (auto streams = probe.find("streams"); streams != probe.end() && streams->is_array()) {
      for (const auto& s : *streams) {
        if (s.is_object()) {
          auto type = s.find("codec_type");
          if (type != s.end() && type->is_string() && type->get_ref<const std::string&>() == "video") {
            video = &s;
            break;
          }
        }
      }
    }
  }
  ProbeTotals totals;
  if (video != nullptr) {
    if (auto frames = string_number(*video, "nb_frames"); frames && *frames > 0) totals.total_frames = frames;
  }
  std::optional<double> duration;
  if (probe.is_object()) {
    if (auto format = probe.find("format"); format != probe.end()) duration = string_number(*format, "duration");
  }
  // Used only if format.duration is missing or unreadable; one that parses as 0 is not replaced
  // and leaves the total empty.
  if (!duration && video != nullptr) duration = string_number(*video, "duration");
  // Seconds become milliseconds: "12.345" gives 12345.
  if (duration && std::isfinite(*duration) && *duration > 0) totals.total_duration_ms = round_saturating(*duration * 1000.0);
  return totals;
}

std::string format_progress(double percentage) {
  char buf[64];
  // Rounds to three decimals, so 12.3456 becomes "12.346"; snprintf cuts longer text to fit the
  // buffer.
  std::snprintf(buf, sizeof buf, "%.3f", percentage);
  return buf;
}

}  // namespace tolvo::helper::media
