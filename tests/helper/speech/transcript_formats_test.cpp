// The four transcript files, the timestamps inside them, and the model and
// source names.
#include <gtest/gtest.h>

#include "common/json.h"
#include "helper/src/speech/transcript_formats.h"

namespace tolvo::helper::speech {
namespace {

// Holds the renderers to whole expected strings, so a change in a separator, a newline or the key
// order shows up. This transcript feeds the test of the four renderers: its second segment starts
// past one hour, and its text carries quotes that JSON must escape and the other three leave
// alone.
ParsedWhisper two_segments() {
  ParsedWhisper p;
  p.language = "en";
  p.segments.push_back(Segment{0, 1500, "Hi", {}});
  p.segments.push_back(Segment{3'723'004, 3'725'000, "Bye \"now\"", {}});
  return p;
}

TEST(TranscriptFormats, Timestamps) {
  const struct {
    std::uint64_t ms;
    const char* srt;
  } cases[] = {
      {0, "00:00:00,000"},         {999, "00:00:00,999"},          {59'999, "00:00:59,999"},
      {3'723'004, "01:02:03,004"}, {360'000'000, "100:00:00,000"}, {86'399'999, "23:59:59,999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_ts_srt(c.ms), c.srt);
    std::string vtt = c.srt;
    // Only the last comma differs between the two forms, so the VTT text is made from the SRT one.
    vtt[vtt.rfind(',')] = '.';
    EXPECT_EQ(format_ts_vtt(c.ms), vtt);
  }
  // The largest input must neither overflow nor lose digits: the hours grow past two places
  // instead of wrapping.
  EXPECT_EQ(format_ts_srt(UINT64_MAX), "5124095576030:25:51,615");
}

TEST(TranscriptFormats, TheFourFiles) {
  const ParsedWhisper p = two_segments();
  EXPECT_EQ(render_text(p), "Hi\nBye \"now\"\n");
  EXPECT_EQ(render_srt(p),
            "1\n00:00:00,000 --> 00:00:01,500\nHi\n\n"
            "2\n01:02:03,004 --> 01:02:05,000\nBye \"now\"\n\n");
  EXPECT_EQ(render_vtt(p),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:01.500\nHi\n\n"
            "01:02:03.004 --> 01:02:05.000\nBye \"now\"\n\n");
  // Compact, times as seconds with a fraction, no final newline.
  EXPECT_EQ(render_json(p, "base.en"),
            R"({"duration_s":3725.0,"full_text":"Hi Bye \"now\"","language":"en","model":"base.en",)"
            R"("segments":[{"end":1.5,"start":0.0,"text":"Hi"},{"end":3725.0,"start":3723.004,"text":"Bye \"now\""}]})");
}

// With no segments the duration is null rather than 0, and only VTT still writes something, its
// header.
TEST(TranscriptFormats, AnEmptyTranscript) {
  const ParsedWhisper empty;
  EXPECT_EQ(render_text(empty), "");
  EXPECT_EQ(render_srt(empty), "");
  EXPECT_EQ(render_vtt(empty), "WEBVTT\n\n");
  EXPECT_EQ(render_json(empty, "tiny"),
            R"({"duration_s":null,"full_text":"","language":null,"model":"tiny","segments":[]})");
}

// Repeated "ggml-" prefixes all go, but only the last extension does, so "base.en.bin" keeps
// ".en". A name that is just ".bin" is kept whole, a trailing slash is ignored, and a path without
// a usable UTF-8 name gives "unknown".
TEST(TranscriptFormats, ModelNames) {
  const struct {
    const char* path;
    const char* model;
  } models[] = {
      {"/m/ggml-medium.bin", "medium"},    {"/m/ggml-ggml-base.bin", "base"}, {"/m/base.en.bin", "base.en"},
      {"ggml-large-v3", "large-v3"},       {"/m/.bin", ".bin"},               {"/", "unknown"},
      {"", "unknown"},                     {"/m/..", "unknown"},              {"/m/\xFF.bin", "unknown"},
      {"/m/ggml-tiny.en.bin/", "tiny.en"},
  };
  for (const auto& c : models) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(model_name(c.path), c.model);
  }
}

}  // namespace
}  // namespace tolvo::helper::speech
