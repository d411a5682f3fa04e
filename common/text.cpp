/*
 * Reads and writes UTF-8, trims and splits text, and converts to and from numbers, Base64 and
 * quoted forms. The UTF-8 readers step through the bytes with decode_one_impl, which tells apart a
 * whole character, an ill-formed one and one cut off by the end of the text; decode_one drops that
 * last distinction for callers holding the whole text. The trimming, splitting and prefix
 * functions return views into the caller's bytes, which must outlive them. The stream validator
 * keeps the start of a cut character between calls, so its chunks must arrive in order.
 */
#include "common/text.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tolvo::common {

// U+200B, the zero-width space, lies just past the U+2000 to U+200A range and does not count as
// white space.
bool is_unicode_white_space(std::uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) noexcept { return (c & 0xC0u) == 0x80u; }

// Decodes one scalar at text[i]; returns its length, or 0 when the bytes at i
// start no valid sequence (then *bad_len is the maximal invalid subpart, and
// *cut says whether it is a valid start that the end of the text cut off).
std::size_t decode_one_impl(std::string_view text, std::size_t i, std::uint32_t* out, std::size_t* bad_len,
                            bool* cut) noexcept {
  *cut = false;
  // Reads text[i] without a check, so i must be below text.size().
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t need = 0;
  // Bounds for the second byte only; four lead bytes narrow them below.
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp = 0;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    // After E0 a second byte below A0 would be overlong; after ED one above 9F would give a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *bad_len = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= text.size()) {
      *cut = true;
      break;
    }
    const auto b = static_cast<unsigned char>(text[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    // The offending byte is not part of the bad subpart: E2 82 41 stops at k = 2, so *bad_len is 2
    // and 41 is decoded afresh as "A".
    if (b < l || b > h) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (k <= need) {
    *bad_len = k;
    return 0;
  }
  *out = cp;
  return need + 1;
}

std::size_t decode_one(std::string_view text, std::size_t i, std::uint32_t* out, std::size_t* bad_len) noexcept {
  bool cut = false;
  return decode_one_impl(text, i, out, bad_len, &cut);
}

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t* cp, std::size_t* bad_len) noexcept {
  return decode_one(text, i, cp, bad_len);
}

// The lead byte carries the top bits and each later byte six more: U+20AC takes the three-byte
// branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(bytes, i, &cp, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Enough for valid input; the string may still grow, since a single bad byte becomes three.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(bytes, i, &cp, &bad);
    if (n == 0) {
      out.append(kReplacement);
      // bad is at least 1 here, so the loop moves forward.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back to the lead byte: 61 C3 A9 with max_bytes 2 backs from A9 to C3
  // and keeps only 61.
  std::size_t end = max_bytes;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace_start(std::string_view text) noexcept {
  // Most texts start with a plain character: answer those without decoding.
  if (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.front());
    if (b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D)) return text;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(text, start, &cp, &bad);
    // Ill-formed bytes are not white space: trimming stops in front of them and leaves them in.
    if (n == 0 || !is_unicode_white_space(cp)) break;
    start += n;
  }
  return text.substr(start);
}

std::string_view trim_unicode_whitespace_end(std::string_view text) noexcept {
  if (!text.empty()) {
    const auto b = static_cast<unsigned char>(text.back());
    // An ASCII byte is a whole character in UTF-8, so the last byte alone settles this case.
    if (b < 0x80 && b != ' ' && (b < 0x09 || b > 0x0D)) return text;
  }
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t s = end - 1;
    while (s > 0 && is_continuation(static_cast<unsigned char>(text[s]))) --s;
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(text, s, &cp, &bad);
    // The decoded character must end exactly at end. For 20 80, s backs up to the space, which
    // decodes to length 1 where 2 bytes remain, so the stray 80 stays and trimming stops.
    if (n != end - s || !is_unicode_white_space(cp)) break;
    end = s;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) noexcept {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(text));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::uint64_t> parse_u64_decimal(std::string_view text) noexcept {
  // Only one sign is taken off; a second one fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a last digit 5 still
    // fits and gives the maximum; with 6 the limit drops to 1844674407370955160 and the text is
    // refused.
    if (value > (kMax - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Once ill-formed bytes are seen, ok_ stays false and later chunks change nothing.
void Utf8StreamValidator::feed(std::string_view chunk) noexcept {
  std::uint32_t cp = 0;
  std::size_t bad = 0;
  bool cut = false;
  // Complete the character the previous chunk ended inside.
  while (ok_ && pending_size_ > 0 && !chunk.empty()) {
    // pending_ holds at most three bytes before this: a fourth either completes the character or
    // proves it ill-formed.
    pending_[pending_size_++] = chunk.front();
    chunk.remove_prefix(1);
    const std::string_view start(pending_, pending_size_);
    // Decodes again from the first pending byte: after E2, the byte 82 still reports a cut, and AC
    // completes the character and empties pending_.
    if (decode_one_impl(start, 0, &cp, &bad, &cut) != 0) {
      pending_size_ = 0;
    } else if (!cut) {
      ok_ = false;
    }
  }
  std::size_t i = 0;
  while (ok_ && i < chunk.size()) {
    const std::size_t n = decode_one_impl(chunk, i, &cp, &bad, &cut);
    if (n != 0) {
      i += n;
    } else if (cut) {
      // A cut sequence lacks at least its last byte, so no more than three bytes are kept.
      pending_size_ = chunk.size() - i;
      for (std::size_t k = 0; k < pending_size_; ++k) pending_[k] = chunk[i + k];
      return;
    } else {
      ok_ = false;
    }
  }
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(text, i, &cp, &bad);
    // Ill-formed bytes are stepped over and stay inside the piece around them.
    const std::size_t len = n == 0 ? bad : n;
    if (n != 0 && is_unicode_white_space(cp)) {
      // Equal when white space starts the text or follows other white space; skipping it avoids
      // empty pieces.
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + len;
    }
    i += len;
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_ascii(std::string_view text) noexcept {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(kBlank);
  // Without this, substr would get npos as its start and throw out of a noexcept function.
  if (b == std::string_view::npos) return {};
  const auto e = text.find_last_not_of(kBlank);
  return text.substr(b, e - b + 1);
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only a is folded, so lower must already be in lower case.
bool equals_ignoring_case(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Digits, an optional fraction (at least one digit on either side of the
// point) and an optional exponent with digits.
bool is_decimal_syntax(std::string_view s) noexcept {
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // Lets "5." and ".5" through but refuses "." alone.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_float(std::string_view s) noexcept {
  bool negative = false;
  // The sign is taken off here because is_decimal_syntax accepts none, which also refuses "+-1".
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(s, "nan")) return negative ? -std::nan("") : std::nan("");
  // Checked here, then converted by strtod in the "C" locale: whatever the
  // process's locale, "." is the decimal point, and out-of-range values
  // become infinity or zero as they would when read by hand.
  if (!is_decimal_syntax(s)) return std::nullopt;
  // Created on the first call that gets this far and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::nullopt;
  char small[64];
  std::string large;
  const char* text = small;
  // strtod_l needs a terminating NUL, which a view does not promise. Up to 63 characters fit here
  // with it; longer text goes to the heap.
  if (s.size() < sizeof small) {
    s.copy(small, s.size());
    small[s.size()] = '\0';
  } else {
    // Running out of memory must not escape a noexcept function, so it reads as no number.
    try {
      large.assign(s);
    } catch (...) {
      return std::nullopt;
    }
    text = large.c_str();
  }
  const double value = strtod_l(text, nullptr, c_locale);
  // Negating afterwards keeps the sign of zero: "-0" gives negative zero.
  return negative ? -value : value;
}

bool has_control_chars(std::string_view text) noexcept {
  for (const char ch : text) {
    // Where char is signed, bytes from 80 up would be negative and pass for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string base64_encode(std::string_view bytes, Base64Form form) {
  const char* alphabet = form == Base64Form::kStandard
                             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const bool pad = form == Base64Form::kStandard;
  std::string out;
  // Four characters for each started group of three bytes; without fill the result may be shorter.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    // Packs up to three bytes into 24 bits and cuts them into sixes. "Ma" gives 0x4D6100, whose
    // sextets 19, 22 and 4 are "TWE"; the standard form adds one "=".
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (n > 1) {
      out += alphabet[(v >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (n > 2) {
      out += alphabet[v & 63];
    } else if (pad) {
      out += '=';
    }
  }
  return out;
}

}  // namespace tolvo::common
