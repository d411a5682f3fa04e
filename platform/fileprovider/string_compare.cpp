/*
 * Orders two names in one pass, without building folded copies. Two indexes advance together:
 * where both names stand at a digit, the whole runs are compared by value, elsewhere one code
 * point from each. The first difference decides.
 */
#include "platform/fileprovider/string_compare.h"

#include <cstdint>

#include "common/text.h"

namespace tolvo::platform::fileprovider {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code point at text[i] (U+FFFD for a byte that starts no valid
// sequence) and its length in bytes.
std::uint32_t code_point_at(std::string_view text, std::size_t i, std::size_t* length) {
  std::uint32_t cp = 0;
  std::size_t bad = 0;
  const std::size_t n = common::decode_utf8(text, i, &cp, &bad);
  if (n == 0) {
    *length = bad == 0 ? 1 : bad;
    // Malformed bytes all compare alike, and a length of at least one keeps the caller's loop
    // moving.
    return 0xFFFD;
  }
  *length = n;
  if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
  return cp;
}

// Compares the digit runs starting at a[i] and b[j] by value and moves past them.
int compare_numbers(std::string_view a, std::size_t& i, std::string_view b, std::size_t& j) {
  while (i < a.size() && a[i] == '0' && i + 1 < a.size() && is_digit(a[i + 1])) ++i;
  while (j < b.size() && b[j] == '0' && j + 1 < b.size() && is_digit(b[j + 1])) ++j;
  // One digit is always left after the zeros are skipped, so "000" becomes "0".
  std::size_t ei = i, ej = j;
  while (ei < a.size() && is_digit(a[ei])) ++ei;
  while (ej < b.size() && is_digit(b[ej])) ++ej;
  int result = 0;
  if (ei - i != ej - j) {
    // Without leading zeros the longer run is the larger number, so "9" precedes "10" and long
    // runs cannot overflow.
    result = ei - i < ej - j ? -1 : 1;
  } else {
    const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j));
    result = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  i = ei;
  j = ej;
  return result;
}

}  // namespace

ComparisonResult localizedStandardCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      const int c = compare_numbers(a, i, b, j);
      if (c != 0) return c < 0 ? NSOrderedAscending : NSOrderedDescending;
      continue;
    }
    std::size_t la = 0, lb = 0;
    const std::uint32_t ca = code_point_at(a, i, &la);
    const std::uint32_t cb = code_point_at(b, j, &lb);
    if (ca != cb) return ca < cb ? NSOrderedAscending : NSOrderedDescending;
    i += la;
    j += lb;
  }
  if (i < a.size()) return NSOrderedDescending;
  if (j < b.size()) return NSOrderedAscending;
  // Different texts can end here: "a01" and "A1" compare the same.
  return NSOrderedSame;
}

}  // namespace tolvo::platform::fileprovider
