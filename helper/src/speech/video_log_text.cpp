#include "helper/src/speech/video_log_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdint>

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

constexpr auto kPackedStopWords = [] {
  std::array<std::uint64_t, kStopWords.size()> out{};
  for (std::size_t i = 0; i < kStopWords.size(); ++i) out[i] = packed(kStopWords[i]);
  std::sort(out.begin(), out.end());
  return out;
}();

// Every stop word has four to seven letters, so a longer word never packs to one.
bool is_stop_word(std::string_view word) {
  return word.size() >= 4 && word.size() <= 7 &&
         std::binary_search(kPackedStopWords.begin(), kPackedStopWords.end(), packed(word));
}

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

bool is_sentence_end(char c) noexcept { return c == '.' || c == '!' || c == '?'; }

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

bool ends_sentence(std::string_view text) noexcept {
  const auto t = trimmed_end(text);
  return !t.empty() && is_sentence_end(t.back());
}

bool ends_with_question(std::string_view text) noexcept {
  const auto t = trimmed_end(text);
  return !t.empty() && t.back() == '?';
}

bool is_punctuation_token(std::string_view text) noexcept {
  const auto t = trimmed(text);
  return t.size() == 1 && is_sentence_end(t.front());
}

bool is_caption_speaker_token(std::string_view text) noexcept {
  const auto t = trimmed(text);
  return t == ">>" || t == ">>>" || t == "&gt;&gt;";
}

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
  // The kept words go into one arena and are counted in a small open-address
  // table over it: no allocation per word, however long the block.
  std::string arena;
  arena.reserve(transcript.size());
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length; in order of appearance
  for_each_word(transcript, arena, [&](std::size_t start, std::size_t chars) {
    const std::string_view word = std::string_view(arena).substr(start);
    if (is_keyword(word, chars)) {
      spans.emplace_back(start, word.size());
    } else {
      arena.resize(start);
    }
  });
  struct Seen {
    std::string_view word;
    std::size_t count;
  };
  std::vector<Seen> distinct;  // in order of first appearance
  std::size_t slots = 16;
  while (slots < 2 * spans.size()) slots *= 2;
  std::vector<std::size_t> table(slots, SIZE_MAX);  // index into `distinct`
  const std::hash<std::string_view> hash;
  for (const auto& [offset, length] : spans) {
    const std::string_view word = std::string_view(arena).substr(offset, length);
    std::size_t slot = hash(word) & (slots - 1);
    while (table[slot] != SIZE_MAX && distinct[table[slot]].word != word) slot = (slot + 1) & (slots - 1);
    if (table[slot] == SIZE_MAX) {
      table[slot] = distinct.size();
      distinct.push_back({word, 1});
    } else {
      ++distinct[table[slot]].count;
    }
  }
  std::stable_sort(distinct.begin(), distinct.end(), [](const Seen& a, const Seen& b) { return a.count > b.count; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < distinct.size() && i < 5; ++i) out.emplace_back(distinct[i].word);
  return out;
}

namespace {

// Printable ASCII words without '>' or '&', one space apart: what stripping
// gives back unchanged, and what nearly every block text is.
bool has_nothing_to_strip(std::string_view text) noexcept {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  char prev = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      if (prev == ' ') return false;
    } else if (c < 0x21 || c > 0x7E || c == '>' || c == '&') {
      return false;
    }
    prev = ch;
  }
  return true;
}

}  // namespace

std::string strip_caption_markers(std::string_view text) {
  if (has_nothing_to_strip(text)) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // One word: the run up to the next white space.
    std::size_t end = i;
    while (end < text.size()) {
      const auto [cp, n] = char_at(text, end);
      if (common::is_unicode_white_space(cp)) break;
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
      if (!common::is_unicode_white_space(cp)) break;
      i += n;
    }
  }
  return out;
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
