// The word rules of the video log: what starts a sentence, what looks like a
// name, which words are keywords, and how caption speaker marks are taken out.
// Texts are UTF-8; letters are judged by their Unicode properties.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace tolvo::helper::speech::video_log {

// Unicode white space trimmed from both ends, or from the end only. Nearly
// every token and segment starts and ends with a visible ASCII character;
// those return at once, without decoding.
[[nodiscard]] inline bool is_visible_ascii(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x80;
}
[[nodiscard]] inline std::string_view trimmed(std::string_view text) noexcept {
  if (!text.empty() && is_visible_ascii(text.front()) && is_visible_ascii(text.back())) return text;
  return common::trim_unicode_whitespace(text);
}
[[nodiscard]] inline std::string_view trimmed_end(std::string_view text) noexcept {
  if (!text.empty() && is_visible_ascii(text.back())) return text;
  return common::trim_unicode_whitespace_end(text);
}

// The predicates below run for every token of a transcript, so they stay
// inline.
[[nodiscard]] inline bool is_sentence_end(char c) noexcept { return c == '.' || c == '!' || c == '?'; }

// ".", "!" or "?" as the last character once white space is trimmed from the end.
[[nodiscard]] inline bool ends_sentence(std::string_view text) noexcept {
  const auto t = trimmed_end(text);
  return !t.empty() && is_sentence_end(t.back());
}
// "?" as the last character once white space is trimmed from the end.
[[nodiscard]] inline bool ends_with_question(std::string_view text) noexcept {
  const auto t = trimmed_end(text);
  return !t.empty() && t.back() == '?';
}
// Exactly ".", "!" or "?" once trimmed: a token that only punctuates.
[[nodiscard]] inline bool is_punctuation_token(std::string_view text) noexcept {
  if (!text.empty() && is_visible_ascii(text.front()) && !is_sentence_end(text.front())) return false;
  const auto t = trimmed(text);
  return t.size() == 1 && is_sentence_end(t.front());
}
// ">>", ">>>" or "&gt;&gt;" once trimmed: a caption speaker mark among tokens.
[[nodiscard]] inline bool is_caption_speaker_token(std::string_view text) noexcept {
  if (!text.empty() && is_visible_ascii(text.front()) && text.front() != '>' && text.front() != '&') return false;
  const auto t = trimmed(text);
  return t == ">>" || t == ">>>" || t == "&gt;&gt;";
}

// After leading white space: ">>", or an upper-case first letter.
[[nodiscard]] bool looks_like_sentence_start(std::string_view text);

// Trailing ".,!?" removed: an upper-case first letter followed by at least one
// lower-case letter, or a two-letter capital initialism.
[[nodiscard]] bool looks_like_proper_name(std::string_view word);

// The distinct words of `text` (split at every character that is neither
// alphabetic nor numeric, ASCII letters lower-cased) of at least four
// characters that are not stop words.
[[nodiscard]] std::set<std::string> keyword_set(std::string_view text);

// Up to five keywords of a block's transcript: most frequent first, ties in the
// order of first appearance.
[[nodiscard]] std::vector<std::string> block_keywords(std::string_view transcript);

// The same for block after block, keeping its working memory from one block to
// the next. One thread at a time.
class KeywordCounter {
 public:
  [[nodiscard]] std::vector<std::string> block_keywords(std::string_view transcript);

 private:
  struct Seen {
    std::size_t offset;  // in words_
    std::size_t length;
    std::size_t count;
  };
  std::string words_;  // each distinct keyword once, lower-cased, in order of first appearance
  std::vector<Seen> seen_;
  std::vector<std::size_t> slots_;  // open addressing into seen_
};

// The words of `text` without caption speaker marks (">>", ">>>", "&gt;&gt;",
// "&gt;&gt;&gt;", also with ",", "." or ":" around them), joined by single spaces.
[[nodiscard]] std::string strip_caption_markers(std::string_view text);
// The same in place: a text with nothing to take out (nearly every one) is
// kept as it is, without a copy.
void strip_caption_markers_in_place(std::string& text);

// The transcript cut after its first sentence end between bytes 40 and 140,
// or at 140 bytes (moved forward to a character boundary), with "…" when
// anything was cut; empty for an empty transcript.
[[nodiscard]] std::string block_summary(std::string_view transcript);

}  // namespace tolvo::helper::speech::video_log
