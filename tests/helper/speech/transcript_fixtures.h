// Small transcripts for the video-log tests, written as they read: a segment
// is its words with their times, and a word is text, start, end (ms) and p.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "helper/src/speech/speech_types.h"

namespace tolvo::helper::speech::fixtures {

inline WordToken word(std::string text, std::uint64_t start_ms, std::uint64_t end_ms, double p = 0.9) {
  return WordToken{std::move(text), start_ms, end_ms, p};
}

// A segment from its tokens: text = the token texts joined, times from the
// first and last token unless given.
inline Segment segment(std::initializer_list<WordToken> tokens) {
  Segment s;
  s.tokens = tokens;
  s.start_ms = s.tokens.front().start_ms;
  s.end_ms = s.tokens.back().end_ms;
  for (const auto& t : s.tokens) s.text += (s.text.empty() ? "" : " ") + t.text;
  return s;
}

// A segment whose words share its span evenly, back to back.
inline Segment spoken(std::uint64_t start_ms, std::uint64_t end_ms, const std::string& text, double p = 0.9) {
  Segment s;
  s.start_ms = start_ms;
  s.end_ms = end_ms;
  s.text = text;
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  const std::uint64_t step = words.empty() ? 0 : (end_ms - start_ms) / words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint64_t from = start_ms + i * step;
    const std::uint64_t to = i + 1 == words.size() ? end_ms : from + step;
    s.tokens.push_back(WordToken{words[i], from, to, p});
  }
  return s;
}

// A segment without word tokens.
inline Segment bare(std::uint64_t start_ms, std::uint64_t end_ms, std::string text) {
  return Segment{start_ms, end_ms, std::move(text), {}};
}

inline ParsedWhisper transcript(std::vector<Segment> segments, std::optional<std::string> language = "en") {
  return ParsedWhisper{std::move(language), std::move(segments)};
}

}  // namespace tolvo::helper::speech::fixtures
