// The video-log document as the plug-in reads it: member order, number
// forms, nulls and escapes, checked byte for byte against golden files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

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
  log.words.push_back({"w", 0, 0, v, "block_0001"});
  const std::string doc = serialize_video_log(log);
  const std::size_t at = doc.find("\"confidence\": ") + 14;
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

}  // namespace
}  // namespace tolvo::helper::speech
