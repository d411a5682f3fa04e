// Finder-like ordering of names (NSString.localizedStandardCompare): runs of
// digits compare by their numeric value ("a2" before "a10") and letters
// without regard to case. This backend folds case for ASCII letters only and
// orders other characters by code point; it does not follow a locale's
// collation.
#pragma once

#include <string_view>

namespace tolvo::platform::fileprovider {

enum ComparisonResult : int {
  NSOrderedAscending = -1,
  NSOrderedSame = 0,
  NSOrderedDescending = 1,
};

[[nodiscard]] ComparisonResult localizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace tolvo::platform::fileprovider
