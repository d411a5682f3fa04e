// The video-log document as the plug-in reads it: member order, number
// forms, nulls and escapes, checked byte for byte against golden files.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "helper/src/speech/video_log_builder.h"
#include "helper/src/speech/video_log_document.h"
#include "tests/helper/speech/transcript_fixtures.h"

namespace tolvo::helper::speech {
namespace {

using records::VideoLogConfig;

using fixtures::bare;
using fixtures::segment;
using fixtures::spoken;
using fixtures::transcript;
using fixtures::word;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(TOLVO_SPEECH_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(VideoLogDocumentTest, InterviewMatchesItsGoldenFile) {
  const auto parsed = transcript({
      spoken(500, 2500, "Where did you \"shoot\" it?"),
      spoken(4000, 6250, "In the caf\xC3\xA9 downtown."),
      bare(8000, 9500, ">> Right, thanks."),
  });
  VideoLogConfig settings;
  settings.source = "Tape 7";
  settings.timecodeStart = "01:00:00:00";
  settings.frameRate = 25;
  const std::string doc = video_log_json(parsed, "medium", "interview.mov", settings, {});
  EXPECT_EQ(doc, golden("video_log_interview.json"));
}

TEST(VideoLogDocumentTest, EmptyTranscriptMatchesItsGoldenFile) {
  const std::string doc = video_log_json(transcript({}, std::nullopt), "unknown", "clip.mp4", {}, {{2.0}, {3.5}});
  EXPECT_EQ(doc, golden("video_log_empty.json"));
}

TEST(VideoLogDocumentTest, NumbersNullsAndWarnings) {
  VideoLogOutput log;
  log.media = {"a\x01" "b\xFF", 3600.0, "01:00:00:00", std::numeric_limits<double>::quiet_NaN()};
  log.transcription_engine.model = "base";
  Block b;
  b.id = "block_0001";
  b.start_seconds = 0.1 + 0.2;
  b.end_seconds = std::numeric_limits<double>::infinity();
  b.type = "dialogue_block";
  b.confidence = 1.0;
  log.blocks.push_back(b);
  log.warnings = {"heads up"};
  const std::string doc = serialize_video_log(log);
  EXPECT_NE(doc.find("\"source\": \"a\\u0001b\xEF\xBF\xBD\""), std::string::npos) << doc;
  EXPECT_NE(doc.find("\"duration_seconds\": 3600.0,"), std::string::npos);
  EXPECT_NE(doc.find("\"frame_rate\": null"), std::string::npos);
  EXPECT_NE(doc.find("\"language\": null"), std::string::npos);
  EXPECT_NE(doc.find("\"start_seconds\": 0.30000000000000004,"), std::string::npos);
  EXPECT_NE(doc.find("\"end_seconds\": null,"), std::string::npos);
  EXPECT_NE(doc.find("\"confidence\": 1.0,"), std::string::npos);
  EXPECT_NE(doc.find("\"keywords\": [],"), std::string::npos);
  EXPECT_NE(doc.find("\"warnings\": [\n    \"heads up\"\n  ]\n}"), std::string::npos);
  EXPECT_NE(doc.back(), '\n');
}

// The document writes its leaves itself; they must read as the helper's JSON
// library writes the same values.
std::string confidence_text(double v) {
  VideoLogOutput log;
  log.blocks.emplace_back().id = "block_0001";
  log.words.push_back({"w", 0, 0, v, 0});
  const std::string doc = serialize_video_log(log);
  const std::size_t at = doc.rfind("\"confidence\": ") + 14;  // the word's, after its block's
  return doc.substr(at, doc.find(',', at) - at);
}

TEST(VideoLogDocumentTest, NumbersReadAsTheJsonLibraryWritesThem) {
  const double values[] = {0.1 + 0.2, 1e-5, 0.0001, 0.00012, 0.001, 1e15, 1e16, 123456789012.5, 3600, 29.97, 0.9,
                           -2.5, 5e-324, 1.7976931348623157e308, 1e100, 2.5e-10, 1234567.125, -0.0, 0.0, 42};
  for (const double v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(confidence_text(v), nlohmann::json(v).dump());
  }
  // Any value: exact when read back, and never longer than the library's form.
  std::uint64_t state = 1;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    double v;
    std::memcpy(&v, &state, sizeof v);
    if (!std::isfinite(v)) continue;
    const std::string text = confidence_text(v);
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    ASSERT_LE(text.size(), nlohmann::json(v).dump().size()) << text;
  }
}

// The shortest digits in plain form, as the standard library finds them,
// with ".0" on whole values. (The JSON library's own search is not always the
// shortest: it writes 0.328014 as 0.32801399999999997.)
std::string shortest_plain(double v) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed).ptr;
  std::string out(text, end);
  return out.find('.') == std::string::npos ? out + ".0" : out;
}

// Times in milliseconds and probabilities of a few digits take a short way
// to their text; it must give the shortest text, at its edges too.
TEST(VideoLogDocumentTest, TimesAndProbabilitiesTakeTheirShortestText) {
  std::vector<double> values;
  for (std::uint64_t ms = 0; ms < 200000; ms += 7) {
    values.push_back(static_cast<double>(ms) / 1000.0);
    values.push_back(static_cast<double>(ms) / 1000.0 + 3600.0);  // a one-hour timecode start
    values.push_back(static_cast<double>(ms) / 1000.0 + 86399.0);
  }
  for (std::uint64_t p = 1; p <= 1000000; p += 997) values.push_back(static_cast<double>(p) / 1e6);
  for (const double edge : {1e-4, 0.000099999, 0.00010000000000000002, 999999999.999999, 1e9, 1e9 + 0.5,
                            123456789.123456, 0.1234567, 8.000001, 2.9999995, 4503599627.370497}) {
    values.push_back(edge);
    values.push_back(std::nextafter(edge, 0.0));
    values.push_back(std::nextafter(edge, 2e9));
  }
  for (const double v : values) {
    if (v != 0 && v < 1e-4) continue;  // written with an exponent, as the test above checks
    ASSERT_EQ(confidence_text(v), shortest_plain(v)) << v;
    ASSERT_EQ(confidence_text(-v), shortest_plain(-v)) << -v;
  }
  EXPECT_EQ(confidence_text(0.328014), "0.328014");
}

// A log of about 4 MB: the document in pieces, never the whole of it at once.
VideoLogOutput long_log() {
  VideoLogOutput log;
  log.media = {"clip.mov", 1800.0, "00:00:00:00", 25.0};
  log.transcription_engine.model = "base";
  for (int b = 0; b < 300; ++b) {
    Block block;
    block.id = "block_" + std::to_string(1000 + b);
    block.transcript = std::string(400, 'w');
    block.keywords = {"one", "caf\xC3\xA9"};
    block.confidence = 0.5;
    log.blocks.push_back(block);
    for (int w = 0; w < 100; ++w) {
      log.words.push_back({"word", b * 6.0 + w * 0.06, b * 6.0 + w * 0.06 + 0.05, 0.75, log.blocks.size() - 1});
    }
  }
  return log;
}

TEST(VideoLogDocumentTest, TheDocumentGoesOutInPiecesThatMakeTheWholeDocument) {
  VideoLogOutput log = long_log();
  log.blocks[7].transcript = std::string(100000, 'x');  // one record larger than any usual piece
  // A word far larger than a piece once escaped, half-way through the words.
  const std::string giant = std::string(100000, 'q') + std::string(100000, '"');
  log.words[12345].word = giant;
  std::vector<std::size_t> sizes;
  std::string joined;
  ASSERT_TRUE(write_video_log(log, [&](std::string_view piece) -> common::Status {
    sizes.push_back(piece.size());
    joined.append(piece);
    return {};
  }));
  const std::string whole = serialize_video_log(log);
  EXPECT_EQ(joined, whole);
  EXPECT_NE(whole.find(std::string(100000, 'x')), std::string::npos);
  const auto parsed = nlohmann::json::parse(whole);
  EXPECT_EQ(parsed["words"][12345]["word"], giant);
  EXPECT_EQ(parsed["words"][12346]["word"], "word");
  EXPECT_EQ(parsed["words"][12346]["block_id"], "block_1123");
  EXPECT_EQ(parsed["words"].size(), log.words.size());
  EXPECT_GT(sizes.size(), 4u);
  EXPECT_LT(*std::max_element(sizes.begin(), sizes.end()), whole.size() / 4);
}

TEST(VideoLogDocumentTest, AFailingDestinationStopsTheWritingWithItsError) {
  int calls = 0;
  const auto written = write_video_log(long_log(), [&](std::string_view) -> common::Status {
    if (++calls == 2) return common::fail(common::Code::kDataLoss, "disk full");
    return {};
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, common::Code::kDataLoss);
  EXPECT_EQ(written.error().message, "disk full");
  EXPECT_EQ(calls, 2);
}

TEST(VideoLogDocumentTest, StringsEscapeAsTheJsonLibraryDoes) {
  const std::string texts[] = {"plain", "quote \" and \\ back", "tab\tline\ncr\r\b\f", std::string("nul\0x", 5),
                               "\x1f\x7f", "caf\xC3\xA9 \xE2\x80\xA6", "emoji \xF0\x9F\x8E\xAC"};
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    VideoLogOutput log;
    log.transcription_engine.model = t;
    const std::string doc = serialize_video_log(log);
    EXPECT_NE(doc.find("\"model\": " + nlohmann::json(t).dump() + ","), std::string::npos) << doc;
  }
}

// A word names its block by place; one that names no block must not be
// read past the blocks, nor become a document that claims to be whole.
TEST(VideoLogDocumentTest, AWordOutsideTheBlocksStopsTheDocument) {
  for (const std::size_t words_before : {std::size_t{0}, std::size_t{20000}}) {
    SCOPED_TRACE(words_before);
    VideoLogOutput log = long_log();
    log.words.resize(words_before);
    log.words.push_back({"stray", 1.0, 2.0, 0.5, log.blocks.size()});
    std::string joined;
    const auto written = write_video_log(log, [&](std::string_view piece) -> common::Status {
      joined.append(piece);
      return {};
    });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, common::Code::kInvalidArgument);
    EXPECT_EQ(joined.find("stray"), std::string::npos);
    EXPECT_EQ(serialize_video_log(log), "{}");
  }
}

}  // namespace
}  // namespace tolvo::helper::speech
