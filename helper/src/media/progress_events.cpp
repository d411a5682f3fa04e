/*
 * Builds the JSON payloads for transcode and install progress and sends both under one event name,
 * told apart by "kind". The percentage goes out twice: as a whole number against a total of 100,
 * and as a clamped value that keeps its fraction.
 */
#include "helper/src/media/progress_events.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace tolvo::helper::media {
namespace {

constexpr const char* kProgressEvent = "upload:progress";

// The bar's value: rounded half away from zero into 0..100; not-a-number is 0.
std::uint64_t bar_value(double percentage) {
  // Not-a-number fails both range tests below and would reach the cast, whose result is then
  // undefined.
  if (std::isnan(percentage)) return 0;
  const double r = std::round(percentage);
  // The range tests precede the cast because a negative or huge double does not fit the integer
  // type. 49.5 gives 50, -3 gives 0 and 250 gives 100.
  if (r <= 0) return 0;
  if (r >= 100) return 100;
  return static_cast<std::uint64_t>(r);
}

// The exact value clamped to 0..100; not-a-number becomes null.
common::Json percent_value(double percentage) {
  // JSON has no not-a-number, so null stands for it. 99.6 stays 99.6 here, while bar_value makes
  // it 100.
  if (std::isnan(percentage)) return nullptr;
  if (percentage < 0) return 0.0;
  if (percentage > 100) return 100.0;
  return percentage;
}

}  // namespace

common::Json transcode_progress_payload(std::string_view fps, std::string_view speed, double percentage) {
  return common::Json{{"bytes_sent", bar_value(percentage)}, {"fps", std::string(fps)},
                      {"kind", "transcode"},                 {"percent", percent_value(percentage)},
                      {"speed", std::string(speed)},         {"total", 100}};
}

void emit_transcode_progress(jobs::JobContext& context, std::string_view fps, std::string_view speed,
                             double percentage) {
  context.emit(kProgressEvent, transcode_progress_payload(fps, speed, percentage));
}

common::Json install_progress_payload(std::string_view step, double percentage) {
  return common::Json{{"bytes_sent", bar_value(percentage)},
                      {"kind", "install"},
                      {"percent", percent_value(percentage)},
                      {"step", std::string(step)},
                      {"total", 100}};
}

void emit_install_progress(jobs::JobContext& context, std::string_view step, double percentage) {
  context.emit(kProgressEvent, install_progress_payload(step, percentage));
}

}  // namespace tolvo::helper::media
