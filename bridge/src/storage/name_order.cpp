#include "bridge/src/storage/name_order.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "bridge/src/core/environment.h"
#include "common/text.h"

namespace tolvo::bridge::storage {
namespace {

// One scalar at text[i]: its length, or 0 with *bad_len set.
std::size_t decode_one(std::string_view text, std::size_t i, char32_t* out, std::size_t* bad_len) noexcept {
  std::uint32_t cp = 0;
  const std::size_t n = common::decode_utf8(text, i, &cp, bad_len);
  *out = static_cast<char32_t>(cp);
  return n;
}

// The C.UTF-8 locale carries glibc's Unicode case tables; without it names
// are folded in ASCII only, which still gives a stable order.
locale_t case_locale() noexcept {
  static const locale_t loc =
      core::with_environment_locked([] { return newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)); });
  return loc;
}

char32_t lower_simple(char32_t c) noexcept {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const locale_t loc = case_locale();
  if (loc == static_cast<locale_t>(nullptr)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) noexcept {
  const locale_t loc = case_locale();
  if (c < 0x80 || loc == static_cast<locale_t>(nullptr)) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  return iswupper_l(static_cast<wint_t>(c), loc) || iswlower_l(static_cast<wint_t>(c), loc);
}

bool is_case_ignorable(char32_t c) noexcept {
  return c == 0x27 || c == 0x2E || c == 0x3A || c == 0xB7 || c == 0x2019 ||
         (c >= 0x300 && c <= 0x36F);
}

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  std::u32string cps;
  cps.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(utf8, i, &cp, &bad);
    if (n == 0) {
      cps.push_back(0xFFFD);
      i += bad;
    } else {
      cps.push_back(cp);
      i += n;
    }
  }
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == 0x130) {  // capital I with dot above lowers to two code points
      out.append("i\xCC\x87");
      continue;
    }
    if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      bool before = false, after = false;
      for (std::size_t j = i; j-- > 0;) {
        if (is_case_ignorable(cps[j])) continue;
        before = is_cased(cps[j]);
        break;
      }
      for (std::size_t j = i + 1; j < cps.size(); ++j) {
        if (is_case_ignorable(cps[j])) continue;
        after = is_cased(cps[j]);
        break;
      }
      common::append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    common::append_utf8(out, static_cast<std::uint32_t>(lower_simple(c)));
  }
  return out;
}

}  // namespace tolvo::bridge::storage
