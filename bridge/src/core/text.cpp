/*
 * Text helpers, most of them built on one UTF-8 decoder. Its callers advance by the length it
 * returns; the lossy copy and Unicode lower-casing also step over damaged bytes by the length it
 * reports, so they can go on after a fault. The XML trimming, quote, ASCII and decimal helpers
 * look at single bytes instead. Lower-casing beyond ASCII depends on a locale that is created
 * once, under the environment lock.
 */
#include "bridge/src/core/text.h"

#include <locale.h>
#include <wctype.h>

#include <limits>

#include "bridge/src/core/environment.h"

namespace tolvo::bridge {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool is_cont(unsigned char c) noexcept { return (c & 0xC0u) == 0x80u; }

// Decodes one scalar at text[i]; returns its length, or 0 when the bytes at i
// do not start a valid sequence (then *bad_len is the maximal invalid subpart).
std::size_t decode_one(std::string_view text, std::size_t i, char32_t* out,
                       std::size_t* bad_len) noexcept {
  // The first byte settles how many bytes follow and which range the second may have. E2 82 AC
  // needs two more: 0x2 becomes 0x82, then 0x20AC.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 are left out, as they could only spell values below 0x80 that fit in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    // A lower second byte would spell a value under 0x800, which has a two-byte form.
    if (b0 == 0xE0) lo = 0xA0;
    // Higher second bytes would give the surrogates D800 to DFFF, which are not scalars.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    // Keeps out values under 0x10000, which have a shorter form.
    if (b0 == 0xF0) lo = 0x90;
    // Keeps out values beyond 10FFFF, the last code point.
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad_len = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= text.size()) break;
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // Stopped early, with k bytes good so far. For E2 82 41 that is 2, so the caller skips two bytes
  // and decodes the 41 as a letter of its own.
  if (k <= need) {
    *bad_len = k;
    return 0;
  }
  *out = cp;
  return need + 1;
}

bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The C.UTF-8 locale carries glibc's Unicode case tables; without it names
// are folded in ASCII only, which still gives a stable order.
locale_t case_locale() noexcept {
  // Created once and never freed. The first call takes the environment lock, which is not
  // recursive, so it must not come from inside with_environment_locked.
  static const locale_t loc = with_environment_locked(
      [] { return newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr)); });
  return loc;
}

char32_t lower_simple(char32_t c) noexcept {
  // ASCII is settled without the locale, so it folds even when the locale could not be created.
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

// Characters the sigma rule in unicode_lower looks past when it searches for a neighbouring
// letter, such as the apostrophe, the full stop and the combining marks 300 to 36F.
bool is_case_ignorable(char32_t c) noexcept {
  return c == 0x27 || c == 0x2E || c == 0x3A || c == 0xB7 || c == 0x2019 ||
         (c >= 0x300 && c <= 0x36F);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(bytes, i, &cp, &bad);
    if (n == 0) {
      out.append(kReplacement);
      i += bad;
    } else {
      // Valid bytes are copied as they stand, with no need to encode them again.
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(bytes, i, &cp, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) noexcept {
  // Leading side: decode forward.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(text, start, &cp, &bad);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  // Trailing side: step back over one scalar at a time.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t s = end - 1;
    while (s > start && is_cont(static_cast<unsigned char>(text[s]))) --s;
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(text, s, &cp, &bad);
    // The scalar must end exactly at end. With "a" followed by a stray 80, stepping back reaches
    // "a", whose length 1 is not 2, so trimming stops there.
    if (n != end - s || !is_unicode_space(cp)) break;
    end = s;
  }
  return text.substr(start, end - start);
}

std::string_view trim_xml_space(std::string_view text) noexcept {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = text.size();
  while (b < e && is_ws(text[b])) ++b;
  while (e > b && is_ws(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept {
  // Drops one sign only; in "++5" the second plus fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the arithmetic so that it cannot wrap. After 1844674407370955161 a 5 still
    // fits, giving the largest 64-bit value, but a 6 makes the limit 1844674407370955160 and is
    // refused.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// The quotes need not pair up, and a text of nothing but quotes becomes empty. Quotes inside the
// text stay.
std::string_view strip_quotes(std::string_view text) noexcept {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  // Decoded in full first, because the sigma rule has to look both ways from a character.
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
    // Handled apart because lower_simple can return only one code point; the result is "i"
    // followed by U+0307.
    if (c == 0x130) {  // capital I with dot above lowers to two code points
      out.append("i\xCC\x87");
      continue;
    }
    if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      bool before = false, after = false;
      // The test comes before the decrement, so a sigma at index 0 finds nothing before it and the
      // loop ends without wrapping.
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
      // The final form needs a cased letter before and none after. With the locale present, alpha,
      // sigma and a full stop give 3C2, since the stop is passed over and the text ends; a sigma
      // alone gives 3C3.
      append_utf8(out, before && !after ? char32_t{0x3C2} : char32_t{0x3C3});
      continue;
    }
    append_utf8(out, lower_simple(c));
  }
  return out;
}

}  // namespace tolvo::bridge
