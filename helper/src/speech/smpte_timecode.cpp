#include "helper/src/speech/smpte_timecode.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "common/text.h"

namespace tolvo::helper::speech::video_log {
namespace {

// Rounds towards minus infinity into the signed 64-bit range, saturating; a
// value that is not a number gives 0.
std::int64_t floor_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Euclidean division by a positive divisor: the remainder is never negative.
std::int64_t div_euclid(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}
std::int64_t rem_euclid(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// At least two digits, zero-padded; a negative number keeps its sign ("-1").
void append_two_digits(std::string& out, std::int64_t v) {
  if (v >= 0 && v < 100) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  out.append(buf);
}

}  // namespace

std::string seconds_to_smpte(double seconds, double frame_rate) {
  double rate = frame_rate > 0 ? frame_rate : 30.0;
  // round() takes halves away from zero; a rate under 0.5 would give a frame
  // base of 0, from which no timecode can be counted.
  std::int64_t base = floor_saturating(std::round(rate));
  if (base < 1) {
    rate = 30.0;
    base = 30;
  }
  const std::int64_t frames = floor_saturating(seconds * rate);
  const std::int64_t ff = rem_euclid(frames, base);
  const std::int64_t total = div_euclid(frames, base);
  const std::int64_t ss = rem_euclid(total, 60);
  const std::int64_t mm = rem_euclid(div_euclid(total, 60), 60);
  const std::int64_t hh = div_euclid(total, 3600);
  std::string out;
  append_two_digits(out, hh);
  for (const std::int64_t part : {mm, ss, ff}) {
    out.push_back(':');
    append_two_digits(out, part);
  }
  return out;
}

double timecode_offset_seconds(std::string_view timecode_start, double frame_rate) {
  double parts[4];
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t colon = timecode_start.find(':', i);
    const std::string_view part =
        timecode_start.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i);
    if (count == 4) return 0;
    const auto value = common::parse_float(part);
    if (!value) return 0;
    parts[count++] = *value;
    if (colon == std::string_view::npos) break;
    i = colon + 1;
  }
  if (count != 4) return 0;
  const double rate = frame_rate > 0 ? frame_rate : 30.0;
  return parts[0] * 3600 + parts[1] * 60 + parts[2] + parts[3] / rate;
}

}  // namespace tolvo::helper::speech::video_log
