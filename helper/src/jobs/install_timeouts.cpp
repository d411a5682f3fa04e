/*
 * Starts from the default time-outs and lets one environment variable replace the stall value.
 */
#include "helper/src/jobs/install_timeouts.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/text.h"

namespace tolvo::helper::jobs {

InstallTimeouts install_timeouts() {
  InstallTimeouts timeouts;
  const char* value = std::getenv(kInstallStallTimeoutEnv);
  if (value == nullptr) return timeouts;
  // Bounded well below what libcurl's millisecond options can hold.
  constexpr std::uint64_t kLongest = std::numeric_limits<int>::max() / 1000;
  // The limit is 2147483 seconds, which still fits an int as milliseconds. A larger value is not
  // clamped but ignored, so "2147484" leaves the default of 60.
  if (const auto seconds = common::parse_u64_decimal(value); seconds && *seconds > 0 && *seconds <= kLongest) {
    timeouts.stall = std::chrono::seconds(*seconds);
  }
  return timeouts;
}

std::string seconds_text(std::chrono::seconds duration) { return std::to_string(duration.count()) + " s"; }

}  // namespace tolvo::helper::jobs
