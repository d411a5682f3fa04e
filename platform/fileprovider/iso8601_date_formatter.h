// NSISO8601DateFormatter for the one form the extension writes: the internet
// date-time form, optionally with fractional seconds, in GMT
// (2025-03-04T05:06:07.890Z). Immutable once made; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fileprovider/date.h"

namespace tolvo::platform::fileprovider {

// NSISO8601DateFormatOptions bits (Foundation's values).
inline constexpr std::uint64_t NSISO8601DateFormatWithInternetDateTime = 1907;
inline constexpr std::uint64_t NSISO8601DateFormatWithFractionalSeconds = 2048;

class NSISO8601DateFormatter {
 public:
  // Options other than the internet date-time form and fractional seconds
  // are not supported here and are ignored.
  explicit NSISO8601DateFormatter(
      std::uint64_t formatOptions = NSISO8601DateFormatWithInternetDateTime);

  [[nodiscard]] std::uint64_t formatOptions() const noexcept { return options_; }

  // Fractional seconds are cut to milliseconds (never rounded up into the
  // next second).
  [[nodiscard]] std::string string(Date date) const;

 private:
  std::uint64_t options_;
};

}  // namespace tolvo::platform::fileprovider
