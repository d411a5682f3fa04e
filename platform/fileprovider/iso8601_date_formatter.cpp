/*
 * Splits a date into whole seconds and milliseconds, then writes the calendar fields in GMT.
 */
#include "platform/fileprovider/iso8601_date_formatter.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace tolvo::platform::fileprovider {

NSISO8601DateFormatter::NSISO8601DateFormatter(std::uint64_t formatOptions)
    : options_(formatOptions) {}

std::string NSISO8601DateFormatter::string(Date date) const {
  const double seconds = date.time_since_epoch().count();
  // Floor, not truncation, keeps the fraction positive before 1970: -0.25 gives -1 and 750
  // milliseconds, written as 23:59:59.750 on 1969-12-31.
  const double whole = std::floor(seconds);
  auto millis = static_cast<long>(std::floor((seconds - whole) * 1000.0));
  if (millis > 999) millis = 999;
  const auto t = static_cast<std::time_t>(whole);
  std::tm tm{};
  // gmtime_r fails when the year does not fit in tm, and the caller then gets an empty string.
  if (gmtime_r(&t, &tm) == nullptr) return std::string();
  char out[40];
  int n = 0;
  if ((options_ & NSISO8601DateFormatWithFractionalSeconds) != 0) {
    n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  } else {
    n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return n > 0 ? std::string(out, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace tolvo::platform::fileprovider
