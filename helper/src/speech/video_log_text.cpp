#include "helper/src/speech/video_log_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/text.h"

namespace tolvo::helper::speech::video_log {
namespace {

using common::trim_unicode_whitespace_start;

// Sorted, for binary search.
constexpr std::array<std::string_view, 53> kStopWords = {
    "about",  "after", "again",   "also",   "another", "because", "before", "being", "between", "could",
    "doing",  "during", "every",  "from",   "have",    "having",  "here",   "into",  "just",    "like",
    "more",   "most",  "much",    "only",   "other",   "over",    "really", "should", "some",   "such",
    "that",   "their", "them",    "then",   "there",   "these",   "they",   "this",  "those",   "though",
    "through", "very", "want",    "well",   "were",    "what",    "when",   "where", "which",   "while",
    "with",   "would", "your"};

static_assert(std::all_of(kStopWords.begin(), kStopWords.end(),
                          [](std::string_view w) { return w.size() >= 4 && w.size() <= 7; }));

// A word of at most eight bytes as one number, for comparing in one step.
constexpr std::uint64_t packed(std::string_view word) {
  std::uint64_t v = 0;
  for (const char c : word) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;

// The stop words packed into an open-address table, looked up in about one
// probe (a binary search takes six hard-to-predict steps, for every word).
constexpr std::size_t kStopSlots = 128;
constexpr std::size_t stop_slot(std::uint64_t v) { return static_cast<std::size_t>((v * kMix) >> 57); }
constexpr auto kStopTable = [] {
  std::array<std::uint64_t, kStopSlots> table{};  // 0: empty (no word packs to 0)
  for (const auto w : kStopWords) {
    std::size_t slot = stop_slot(packed(w));
    while (table[slot] != 0) slot = (slot + 1) % kStopSlots;
    table[slot] = packed(w);
  }
  return table;
}();

// Every stop word has four to seven letters, so a longer word never packs to one.
bool is_stop_word(std::string_view word) {
  if (word.size() < 4 || word.size() > 7) return false;
  const std::uint64_t v = packed(word);
  for (std::size_t slot = stop_slot(v);; slot = (slot + 1) % kStopSlots) {
    if (kStopTable[slot] == v) return true;
    if (kStopTable[slot] == 0) return false;
  }
}

// For counting words: mixes the bytes eight at a time.
std::size_t word_hash(std::string_view word) {
  std::uint64_t h = word.size() * kMix;
  while (word.size() > 8) {
    h = (h ^ packed(word.substr(0, 8))) * kMix;
    h ^= h >> 29;
    word.remove_prefix(8);
  }
  h = (h ^ packed(word)) * kMix;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

constexpr std::size_t kNoSlot = SIZE_MAX;

constexpr std::uint32_t kNoChar = 0xFFFFFFFFu;

// The scalar at text[i] and its length; an ill-formed byte run reads as
// kNoChar (no letter, no digit, no white space) of the run's length.
std::pair<std::uint32_t, std::size_t> char_at(std::string_view text, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  std::uint32_t cp = 0;
  std::size_t bad = 0;
  const std::size_t n = common::decode_utf8(text, i, &cp, &bad);
  if (n == 0) return {kNoChar, std::max<std::size_t>(bad, 1)};
  return {cp, n};
}

// Unicode white space, with the ASCII letters, digits and signs (nearly
// every character here) judged without a call.
bool is_white_space(std::uint32_t cp) noexcept {
  if (cp > 0x20 && cp < 0x7F) return false;
  return cp != kNoChar && common::is_unicode_white_space(cp);
}

bool is_upper(std::uint32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return cp != kNoChar && u_isUUppercase(static_cast<UChar32>(cp));
}

bool is_lower(std::uint32_t cp) noexcept {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z';
  return cp != kNoChar && u_isULowercase(static_cast<UChar32>(cp));
}

// Alphabetic or a number (decimal digit, letter number, other number).
bool is_alphanumeric(std::uint32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  if (cp == kNoChar) return false;
  const auto c = static_cast<UChar32>(cp);
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Appends each run of alphanumeric characters of `text` to `into`, ASCII
// letters lower-cased, and calls on_word(start, chars) with where the word
// starts in `into` and its length in characters; on_word may cut `into` back
// to `start` to drop the word.
template <class F>
void for_each_word(std::string_view text, std::string& into, F&& on_word) {
  std::size_t start = into.size();
  std::size_t chars = 0;
  auto flush = [&] {
    if (chars > 0) on_word(start, chars);
    start = into.size();
    chars = 0;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!is_alphanumeric(b)) {
        flush();
        ++i;
        continue;
      }
      // A run of ASCII letters and digits in one go.
      std::size_t end = i + 1;
      while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
             is_alphanumeric(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      const std::size_t at = into.size();
      into.append(text, i, end - i);
      for (std::size_t k = at; k < into.size(); ++k) {
        if (into[k] >= 'A' && into[k] <= 'Z') into[k] = static_cast<char>(into[k] - 'A' + 'a');
      }
      chars += end - i;
      i = end;
      continue;
    }
    const auto [cp, n] = char_at(text, i);
    if (is_alphanumeric(cp)) {
      into.append(text, i, n);
      ++chars;
    } else {
      flush();
    }
    i += n;
  }
  flush();
}

bool is_keyword(std::string_view word, std::size_t chars) { return chars >= 4 && !is_stop_word(word); }

bool is_caption_mark(std::string_view word) noexcept {
  return word == ">>" || word == ">>>" || word == "&gt;&gt;" || word == "&gt;&gt;&gt;";
}

}  // namespace

bool looks_like_sentence_start(std::string_view text) {
  const auto t = (!text.empty() && is_visible_ascii(text.front())) ? text : trim_unicode_whitespace_start(text);
  if (t.empty()) return false;
  if (t.starts_with(">>")) return true;
  return is_upper(char_at(t, 0).first);
}

bool looks_like_proper_name(std::string_view word) {
  while (!word.empty() && (is_sentence_end(word.back()) || word.back() == ',')) word.remove_suffix(1);
  std::size_t chars = 0;
  bool later_lower = false;
  bool first_upper = false;
  for (std::size_t i = 0; i < word.size();) {
    const auto [cp, n] = char_at(word, i);
    if (chars == 0) {
      first_upper = is_upper(cp);
    } else if (is_lower(cp)) {
      later_lower = true;
    }
    ++chars;
    i += n;
  }
  if (chars < 2 || !first_upper) return false;
  return later_lower || chars == 2;
}

std::set<std::string> keyword_set(std::string_view text) {
  std::set<std::string> out;
  std::string word;
  for_each_word(text, word, [&](std::size_t, std::size_t chars) {
    if (is_keyword(word, chars)) out.insert(word);
    word.clear();
  });
  return out;
}

std::vector<std::string> block_keywords(std::string_view transcript) {
  KeywordCounter counter;
  return counter.block_keywords(transcript);
}

std::vector<std::string> KeywordCounter::block_keywords(std::string_view transcript) {
  // Each kept word is counted as it is found, in a small open-address table
  // over the distinct words: no allocation per word, however long the block,
  // and none per block once the tables have grown.
  words_.clear();
  seen_.clear();
  // A keyword takes at least four bytes and a separator.
  std::size_t slots = 16;
  while (slots < transcript.size() / 2) slots *= 2;
  slots_.assign(slots, kNoSlot);
  const std::size_t mask = slots - 1;
  for_each_word(transcript, words_, [&](std::size_t start, std::size_t chars) {
    const std::string_view word = std::string_view(words_).substr(start);
    if (!is_keyword(word, chars)) {
      words_.resize(start);
      return;
    }
    std::size_t slot = word_hash(word) & mask;
    for (;; slot = (slot + 1) & mask) {
      const std::size_t at = slots_[slot];
      if (at == kNoSlot) {
        slots_[slot] = seen_.size();
        seen_.push_back({start, word.size(), 1});
        return;
      }
      Seen& s = seen_[at];
      if (std::string_view(words_).substr(s.offset, s.length) == word) {
        ++s.count;
        words_.resize(start);
        return;
      }
    }
  });
  // The five most frequent, of equal counts the first seen: taken one by one,
  // each the first highest count left.
  std::vector<std::string> out;
  for (std::size_t k = 0; k < 5 && k < seen_.size(); ++k) {
    Seen* best = nullptr;
    for (Seen& s : seen_) {
      if (s.count > 0 && (best == nullptr || s.count > best->count)) best = &s;
    }
    out.emplace_back(std::string_view(words_).substr(best->offset, best->length));
    best->count = 0;
  }
  return out;
}

namespace {

// Eight bytes at a time: bit 7 of each byte of the result is set where the
// byte of `x` equals `c` (exact, no false alarms).
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7Full;
std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) noexcept {
  const std::uint64_t z = x ^ (c * kOnes);
  return ~(((z & kLows) + kLows) | z) & kHighs;
}

// Printable ASCII words without '>' or '&', one space apart: what stripping
// gives back unchanged, and what nearly every block text is. A block text is
// read eight bytes at a time.
bool has_nothing_to_strip(std::string_view text) noexcept {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  const std::size_t n = text.size();
  std::size_t i = 0;
  bool prev_space = false;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    static_assert(std::endian::native == std::endian::little, "byte order of the eight-byte reads");
    const std::uint64_t below_space = ~(((x & kLows) + 0x6060606060606060ull) | x) & kHighs;
    const std::uint64_t spaces = bytes_equal(x, ' ');
    const std::uint64_t odd = (x & kHighs) | below_space | bytes_equal(x, 0x7F) | bytes_equal(x, '>') |
                              bytes_equal(x, '&') | (spaces & (spaces >> 8)) |
                              (prev_space && (spaces & 0x80) != 0 ? 1u : 0u);
    if (odd != 0) return false;
    prev_space = (spaces >> 63) != 0;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ') {
      if (prev_space) return false;
      prev_space = true;
      continue;
    }
    if (c < 0x21 || c > 0x7E || c == '>' || c == '&') return false;
    prev_space = false;
  }
  return true;
}

}  // namespace

std::string strip_caption_markers(std::string_view text) {
  if (has_nothing_to_strip(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // One word: the run up to the next white space.
    std::size_t end = i;
    while (end < text.size()) {
      const auto [cp, n] = char_at(text, end);
      if (is_white_space(cp)) break;
      end += n;
    }
    const std::string_view word = text.substr(i, end - i);
    if (!word.empty()) {
      std::string_view core = word;
      auto is_trim = [](char c) { return c == ',' || c == '.' || c == ':'; };
      while (!core.empty() && is_trim(core.front())) core.remove_prefix(1);
      while (!core.empty() && is_trim(core.back())) core.remove_suffix(1);
      if (!is_caption_mark(word) && !is_caption_mark(core)) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
      }
    }
    // Past the white space that ends the word.
    i = end;
    while (i < text.size()) {
      const auto [cp, n] = char_at(text, i);
      if (!is_white_space(cp)) break;
      i += n;
    }
  }
  return out;
}

void strip_caption_markers_in_place(std::string& text) {
  if (!has_nothing_to_strip(text)) text = strip_caption_markers(std::string_view(text));
}

std::string block_summary(std::string_view transcript) {
  const std::string_view t = trimmed(transcript);
  const std::size_t length = t.size();
  if (length == 0) return {};
  std::size_t cut = std::min<std::size_t>(length, 140);
  if (length > 40) {
    for (std::size_t pos = 40; pos < std::min<std::size_t>(length, 140); ++pos) {
      if (is_sentence_end(t[pos])) {
        cut = pos + 1;
        break;
      }
    }
  }
  while (cut < length && (static_cast<unsigned char>(t[cut]) & 0xC0u) == 0x80u) ++cut;
  const bool shortened = cut < length;
  std::string out(trimmed(t.substr(0, cut)));
  if (shortened) out.append("\xE2\x80\xA6");
  return out;
}

}  // namespace tolvo::helper::speech::video_log
