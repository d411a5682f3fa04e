// UTC calendar conversions (proleptic Gregorian), done by arithmetic so no
// thread-unsafe or locale-dependent C time call is needed.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvo::common {

// Unix seconds of a UTC date and time; nothing for an invalid date or time or
// any instant before the epoch. Second 60 counts as the next minute's 0.
[[nodiscard]] std::optional<std::int64_t> unix_from_ymdhms(std::int32_t year, std::uint32_t month,
                                                           std::uint32_t day, std::uint32_t hour,
                                                           std::uint32_t minute,
                                                           std::uint32_t second) noexcept;

struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// UTC calendar fields of non-negative Unix seconds.
[[nodiscard]] CivilTime civil_from_unix(std::int64_t secs) noexcept;

}  // namespace tolvo::common
