/*
 * Reads the wall clock and converts 128-bit millisecond counts to text or 64 bits, with both
 * readers returning 0 on a failed read as well, which callers cannot tell from the epoch itself.
 */
#include "common/clock.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace tolvo::common {

uint128 now_unix_ms() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint128>(ts.tv_sec) * 1000u +
         static_cast<uint128>(ts.tv_nsec) / 1'000'000u;
}

std::int64_t now_secs() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec);
}

std::string to_decimal(uint128 value) {
  // The loop below would write no digit for zero.
  if (value == 0) return "0";
  std::string out;
  // Digits come out lowest first, 120 as "021", hence the reversal.
  while (value != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::uint64_t saturate_u64(uint128 value) noexcept {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return value > kMax ? kMax : static_cast<std::uint64_t>(value);
}

}  // namespace tolvo::common
