/*
 * Converts between UTC calendar fields and Unix seconds with integer arithmetic on years that
 * begin in March, which puts the leap day at the very end. One direction validates the fields and
 * then builds a day count; the other splits a day count into 400-year era, year, month and day. No
 * state is kept between calls.
 */
#include "common/civil_time.h"

namespace tolvo::common {
namespace {

// Howard Hinnant's days-from-civil and civil-from-days algorithms.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // January and February become months 10 and 11 of the previous March-based year.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too: y = -1 gives -400 / 400 = -1, keeping yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before it: April gives 31,
  // May 61.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::int64_t> unix_from_ymdhms(std::int32_t year, std::uint32_t month,
                                             std::uint32_t day, std::uint32_t hour,
                                             std::uint32_t minute, std::uint32_t second) noexcept {
  // The month must be checked before it indexes kDays.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned dim = kDays[month - 1];
  if (month == 2 && is_leap(year)) dim = 29;
  if (day < 1 || day > dim) return std::nullopt;
  const std::int64_t days = days_from_civil(year, month, day);
  const std::int64_t t = days * 86400 + static_cast<std::int64_t>(hour) * 3600 +
                         static_cast<std::int64_t>(minute) * 60 + static_cast<std::int64_t>(second);
  if (t < 0) return std::nullopt;
  return t;
}

CivilTime civil_from_unix(std::int64_t secs) noexcept {
  if (secs < 0) secs = 0;
  const std::int64_t z0 = secs / 86400;
  const auto rem = static_cast<unsigned>(secs % 86400);
  const std::int64_t z = z0 + 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing. On an era's last day, 146096 - 100 + 4 - 1 = 145999,
  // so the year is 399; plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return CivilTime{y, m, d, rem / 3600, (rem / 60) % 60, rem % 60};
}

}  // namespace tolvo::common
