// Points in time as Foundation's Date holds them: seconds since 1970 as a
// double, so that any unsigned 64-bit count of seconds has a value. "Now" is
// read through one seam so that tests can fix the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace tolvo::platform::fileprovider {

using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// The date `seconds` after 1970-01-01 00:00:00 UTC.
[[nodiscard]] Date dateSince1970(std::uint64_t seconds) noexcept;

// The current time (Date()). Any thread.
[[nodiscard]] Date currentDate();

// Replaces the clock for the whole process (tests); an empty function puts the
// system clock back. Any thread; readers see either the old or the new clock.
void installDateSource(std::function<Date()> source);

}  // namespace tolvo::platform::fileprovider
