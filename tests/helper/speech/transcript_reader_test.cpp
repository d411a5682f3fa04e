// whisper-cli's JSON transcript into the cleaned transcript: which segments
// and tokens survive, how text is cleaned, and every parse failure.
#include <gtest/gtest.h>

#include "common/json.h"
#include "helper/src/speech/whisper_transcript.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;

// Turns small whisper-cli documents into text, runs parse_whisper_json on them and checks the
// segments, tokens and language, or the exact error. Well-formed documents mostly go through
// parse_ok, while broken ones are handed over directly so that the error can be read. This helper
// writes the "tokens" key only when tokens are given, so the text tests also show that a segment
// without the key is accepted.
Json segment(std::uint64_t from, std::uint64_t to, const std::string& text, Json tokens = nullptr) {
  Json s{{"offsets", {{"from", from}, {"to", to}}},
         {"timestamps", {{"from", "00:00:00,000"}, {"to", "00:00:01,000"}}},
         {"text", text}};
  if (!tokens.is_null()) s["tokens"] = std::move(tokens);
  return s;
}

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. The streamed
// r.error() is evaluated only when the check fails, so it is not touched on success. After a
// failure the caller gets an empty transcript.
ParsedWhisper parse_ok(const Json& doc) {
  auto r = parse_whisper_json(doc.dump());
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r ? *r : ParsedWhisper{};
}

// A marker inside a text is cut out first and the blanks are folded afterwards: "Hello [MUSIC]
// world" first leaves two spaces, then one. A segment with nothing left is dropped whole, while a
// kept one retains its own times, 100 to 900 ms here.
TEST(TranscriptReader, CleansSegmentTextAndDropsNonSpeech) {
  const struct {
    const char* text;
    const char* kept;  // nullptr: dropped
  } cases[] = {
      {" The quick brown fox.", "The quick brown fox."},
      {"  [BLANK_AUDIO]  ", nullptr},
      {"Hello [MUSIC] world", "Hello world"},
      {"(Music)", nullptr},
      {"[ silence ]", nullptr},  // a marker alone matches without regard to case
      {"[music]", nullptr},
      {"Hello [music] world", "Hello [music] world"},  // inside a text only the exact spelling goes
      {"[MUSIC][MUSIC]", nullptr},                      // only spaces left
      {"a\xC2\xA0\xE2\x80\x83 b\n\tc", "a b c"},        // Unicode blanks fold into one space
      {"   ", nullptr},
      {"", nullptr},
      {"[ MUSIC ] Na na [NOISE] na", "Na na na"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedWhisper p = parse_ok(Json{{"transcription", {segment(100, 900, c.text)}}});
    if (c.kept == nullptr) {
      EXPECT_TRUE(p.segments.empty());
    } else {
      ASSERT_EQ(p.segments.size(), 1u);
      EXPECT_EQ(p.segments[0].text, c.kept);
      EXPECT_EQ(p.segments[0].start_ms, 100u);
      EXPECT_EQ(p.segments[0].end_ms, 900u);
    }
  }
}

TEST(TranscriptReader, KeepsWordTokensOnly) {
  // Eight tokens go in and three come out. Markers such as "[_BEG_]" and "(laughs)" are dropped
  // although their times are good, so the token's text is judged as well as its offsets.
  const Json tokens = Json::array({
      Json{{"text", "[_BEG_]"}, {"offsets", {{"from", 1000}, {"to", 1000}}}, {"p", 0.9}},
      Json{{"text", " Hello"}, {"offsets", {{"from", 1000}, {"to", 1400}}}, {"p", 0.75}},
      Json{{"text", " (laughs)"}, {"offsets", {{"from", 1400}, {"to", 1500}}}, {"p", 0.5}},
      Json{{"text", " world "}, {"offsets", {{"from", -5}, {"to", 1.5}}}},  // bad times: the segment's
      Json{{"text", " again"}},                                             // no offsets: dropped
      Json{{"text", 42}, {"offsets", {{"from", 1}, {"to", 2}}}},            // no text: dropped
      Json{{"text", " there"}, {"offsets", {{"from", 1800}, {"to", 1900}}}, {"p", 1}},
      Json{{"text", "[_TT_100]"}, {"offsets", {{"from", 2000}, {"to", 2000}}}},
  });
  const ParsedWhisper p = parse_ok(Json{{"transcription", {segment(1000, 2000, " Hello world there", tokens)}}});
  ASSERT_EQ(p.segments.size(), 1u);
  const auto& w = p.segments[0].tokens;
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].text, "Hello");
  EXPECT_EQ(w[0].start_ms, 1000u);
  EXPECT_EQ(w[0].end_ms, 1400u);
  EXPECT_DOUBLE_EQ(w[0].p, 0.75);
  EXPECT_EQ(w[1].text, "world");
  // The offsets -5 and 1.5 are not unsigned whole numbers, so this word takes the segment's span,
  // 1000 to 2000 ms. Bad times cost a token its precision, but missing offsets cost it its place.
  EXPECT_EQ(w[1].start_ms, 1000u);
  EXPECT_EQ(w[1].end_ms, 2000u);
  // The token has no "p", which reads as 0 and not as an error.
  EXPECT_EQ(w[1].p, 0.0);
  EXPECT_EQ(w[2].text, "there");
  // The probability was written as the integer 1 and must be accepted like 1.0.
  EXPECT_DOUBLE_EQ(w[2].p, 1.0);
}

// The language is optional: a number in its place, or a "result" that is not an object, gives no
// language but does not fail the parse.
TEST(TranscriptReader, LanguageComesFromTheResult) {
  EXPECT_EQ(parse_ok(Json{{"result", {{"language", "de"}}}, {"transcription", Json::array()}}).language, "de");
  EXPECT_EQ(parse_ok(Json{{"result", {{"language", 7}}}, {"transcription", Json::array()}}).language, std::nullopt);
  EXPECT_EQ(parse_ok(Json{{"result", "en"}, {"transcription", Json::array()}}).language, std::nullopt);
  // "params"."language" is what was asked for, not what was found.
  EXPECT_EQ(parse_ok(Json{{"params", {{"language", "auto"}}}, {"transcription", Json::array()}}).language,
            std::nullopt);
}

TEST(TranscriptReader, RefusesWhatIsNotATranscript) {
  const Json ok = segment(0, 10, "fine");
  const struct {
    const char* name;
    std::string text;
    // An empty message marks a case that must parse.
    std::string message;
  } cases[] = {
      {"empty transcription", R"({"transcription":[]})", ""},
      {"no array", R"({"result":{"language":"en"}})", "parse whisper JSON: missing 'transcription' array"},
      {"object, not array", R"({"transcription":{}})", "parse whisper JSON: missing 'transcription' array"},
      {"top level array", R"([])", "parse whisper JSON: missing 'transcription' array"},
      {"segment without offsets", Json{{"transcription", {ok, ok, ok, Json{{"text", "x"}}}}}.dump(),
       "parse whisper JSON: transcription[3] missing offsets"},
      {"segment not an object", Json{{"transcription", {ok, 5}}}.dump(),
       "parse whisper JSON: transcription[1] missing offsets"},
      {"fractional from",
       R"({"transcription":[{"offsets":{"from":0,"to":10},"text":"a"},{"offsets":{"from":1.5,"to":10},"text":"x"}]})",
       "parse whisper JSON: transcription[1].offsets.from not u64"},
      {"negative to", R"({"transcription":[{"offsets":{"from":0,"to":-1},"text":"x"}]})",
       "parse whisper JSON: transcription[0].offsets.to not u64"},
      {"dropped segment still checked", R"({"transcription":[{"offsets":{"from":"0","to":1},"text":""}]})",
       "parse whisper JSON: transcription[0].offsets.from not u64"},
      {"offsets not an object", R"({"transcription":[{"offsets":3,"text":"x"}]})",
       "parse whisper JSON: transcription[0].offsets.from not u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_whisper_json(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // Only the start of the message is compared, as the rest is the JSON parser's own wording. The
  // last text is complete JSON in form, but its string holds a lone UTF-8 lead byte.
  for (const std::string bad : {"", "{", "{\"transcription\":[", "nul", "{\"a\":\"\xC3\"}"}) {
    SCOPED_TRACE(bad);
    auto r = parse_whisper_json(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("parse whisper JSON: json: ")) << r.error().message;
  }
}

TEST(TranscriptReader, OffsetsUpToTheLargestUnsignedNumber) {
  // The value is 2^64 - 1. A double cannot hold it exactly, so it survives only if it stays an
  // integer through parsing, dumping and reading.
  const ParsedWhisper p = parse_ok(Json::parse(
      R"({"transcription":[{"offsets":{"from":0,"to":18446744073709551615},"text":"long"}]})"));
  ASSERT_EQ(p.segments.size(), 1u);
  EXPECT_EQ(p.segments[0].end_ms, 18446744073709551615u);
  // One more than the largest value does not fit 64 bits and must be refused, not wrapped to 0.
  EXPECT_FALSE(parse_whisper_json(R"({"transcription":[{"offsets":{"from":0,"to":18446744073709551616}}]})"));
}

}  // namespace
}  // namespace tolvo::helper::speech
