/*
 * Turns whisper-cli's JSON into segments and words in one pass over the "transcription" array.
 * Each segment has its offsets checked, its text trimmed, stripped of markers and single-spaced,
 * and then its tokens read. The lookup helpers answer null, nullopt or an empty view for a missing
 * or mistyped member, so the parser decides case by case whether that is an error or a default.
 * Broken segment times fail the whole parse, while flawed tokens are skipped or filled in.
 */
#include "helper/src/speech/whisper_transcript.h"

#include <array>
#include <string>

#include "common/json.h"
#include "common/text.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;

// What whisper-cli writes for stretches without speech. The order matters
// only for the replacement inside a longer text.
constexpr std::array<std::string_view, 13> kNonSpeechMarkers = {
    "[BLANK_AUDIO]", "[ MUSIC ]", "[MUSIC]",  "[ Music ]",   "[Music]",   "(music)",    "(Music)",
    "[NOISE]",       "[ NOISE ]", "[INAUDIBLE]", "[ INAUDIBLE ]", "[SILENCE]", "[ SILENCE ]"};

[[nodiscard]] common::Error parse_error(std::string cause) {
  return common::Error{common::Code::kDataLoss, "parse whisper JSON: " + std::move(cause)};
}

// Independent of the locale; bytes outside A to Z, including those of multi-byte UTF-8 characters,
// pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal sizes are what make indexing b with a's positions valid below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_marker(std::string_view text) {
  for (const auto m : kNonSpeechMarkers) {
    if (equals_ignoring_ascii_case(text, m)) return true;
  }
  return false;
}

// Matches exact case, unlike is_marker. The search resumes after the inserted text, so a
// replacement is not scanned again. `from` must not be empty: it would match at every position and
// the text would grow without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The member of an object, or null when absent or not an object.
const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Negative, fractional and non-numeric values give nullopt, as does an "offsets" that is not an
// object.
std::optional<std::uint64_t> offset(const Json& element, const char* key) {
  const Json* offsets = member(element, "offsets");
  const Json* v = offsets != nullptr ? member(*offsets, key) : nullptr;
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// The view points into the JSON value and is valid only while that value lives.
std::string_view text_of(const Json& element) {
  const Json* t = member(element, "text");
  return t != nullptr && t->is_string() ? std::string_view(t->get_ref<const std::string&>()) : std::string_view();
}

std::string single_spaced(std::string_view text) {
  std::string out;
  for (const auto piece : common::split_unicode_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// The segment's times stand in for a token time that is missing or unusable: in a segment from 100
// to 900, a token with only "from" 120 becomes a word from 120 to 900.
std::vector<WordToken> word_tokens(const Json& segment, std::uint64_t start_ms, std::uint64_t end_ms) {
  std::vector<WordToken> words;
  const Json* tokens = member(segment, "tokens");
  if (tokens == nullptr || !tokens->is_array()) return words;
  for (const Json& token : *tokens) {
    const std::string_view text = common::trim_unicode_whitespace(text_of(token));
    // Special tokens ("[_BEG_]", "[_TT_150]") and tags ("(laughs)") are no words.
    if (text.empty() || text.front() == '[' || text.front() == '(') continue;
    // Only the presence of "offsets" is required here; its contents may still fall back to the
    // segment's times.
    if (member(token, "offsets") == nullptr) continue;
    WordToken w;
    w.text = std::string(text);
    w.start_ms = offset(token, "from").value_or(start_ms);
    w.end_ms = offset(token, "to").value_or(end_ms);
    const Json* p = member(token, "p");
    w.p = p != nullptr && p->is_number() ? p->get<double>() : 0.0;
    words.push_back(std::move(w));
  }
  return words;
}

}  // namespace

common::Result<ParsedWhisper> parse_whisper_json(std::string_view text) {
  auto read = common::parse_json(text);
  if (!read) return std::unexpected(parse_error("json: " + read.error().message));
  const Json& root = *read;
  ParsedWhisper parsed;
  // The language is optional: a missing or non-string value leaves the field as constructed and is
  // no error.
  if (const Json* result = member(root, "result")) {
    if (const Json* lang = member(*result, "language"); lang != nullptr && lang->is_string()) {
      parsed.language = lang->get<std::string>();
    }
  }
  const Json* segments = member(root, "transcription");
  if (segments == nullptr || !segments->is_array()) {
    return std::unexpected(parse_error("missing 'transcription' array"));
  }
  for (std::size_t i = 0; i < segments->size(); ++i) {
    const Json& element = (*segments)[i];
    const std::string at = "transcription[" + std::to_string(i) + "]";
    if (member(element, "offsets") == nullptr) return std::unexpected(parse_error(at + " missing offsets"));
    const auto start_ms = offset(element, "from");
    if (!start_ms) return std::unexpected(parse_error(at + ".offsets.from not u64"));
    const auto end_ms = offset(element, "to");
    if (!end_ms) return std::unexpected(parse_error(at + ".offsets.to not u64"));

    const std::string_view trimmed = common::trim_unicode_whitespace(text_of(element));
    // Drops a segment that is one marker in any letter case, so "[music]" goes too.
    if (trimmed.empty() || is_marker(trimmed)) continue;
    std::string cleaned(trimmed);
    // A space is put in, not nothing, so neighbours stay apart: "one[NOISE]two" becomes "one two".
    // Extra spaces are collapsed by the next step.
    for (const auto m : kNonSpeechMarkers) replace_all(cleaned, m, " ");
    cleaned = single_spaced(cleaned);
    // Catches text made of several markers, such as "[MUSIC] [NOISE]", which is not a single
    // marker but has nothing left once they are replaced.
    if (cleaned.empty()) continue;

    Segment seg;
    seg.start_ms = *start_ms;
    seg.end_ms = *end_ms;
    seg.text = std::move(cleaned);
    // Words are read from the token list, not from the cleaned text, so the replacements above do
    // not affect them.
    seg.tokens = word_tokens(element, *start_ms, *end_ms);
    parsed.segments.push_back(std::move(seg));
  }
  return parsed;
}

}  // namespace tolvo::helper::speech
