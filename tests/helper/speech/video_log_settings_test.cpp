// Video-log settings: every absent key filled from the mode's preset or a
// fixed default, the detection switches honoured only in "auto", and the
// source name the log falls back on.
#include <gtest/gtest.h>

#include "helper/src/speech/video_log_settings.h"

namespace tolvo::helper::speech {
namespace {

using records::VideoLogConfig;
using records::BoundaryMode;
using records::TranscribeInputPath;
using records::TranscribeInputS3;
using records::TranscribeInput;

// Each row sets nothing but the mode, so every other expected value comes from the preset or a
// fixed default. Only the conservative and aggressive rows move the block timings. Black detection
// is on for auto, fade-to-black, conservative and aggressive, scene detection for auto,
// scene-change and aggressive.
TEST(VideoLogSettingsTest, EachModeTakesItsPresetRow) {
  // Rows are filled by position, and the four doubles sit side by side: swapping two of them still
  // compiles and only shows as a failed expectation. The effective mode has its own column because
  // an absent mode resolves to kAuto.
  struct Row {
    std::optional<BoundaryMode> mode;
    BoundaryMode effective_mode;
    double pause, min_block, max_block, scene;
    bool black, scenes;
  };
  const Row rows[] = {
      {std::nullopt, BoundaryMode::kAuto, 1.2, 8, 90, 0.4, true, true},
      {BoundaryMode::kAuto, BoundaryMode::kAuto, 1.2, 8, 90, 0.4, true, true},
      {BoundaryMode::kVideoFadeToBlack, BoundaryMode::kVideoFadeToBlack, 1.2, 8, 90, 0.4, true, false},
      {BoundaryMode::kSceneChange, BoundaryMode::kSceneChange, 1.2, 8, 90, 0.4, false, true},
      {BoundaryMode::kNone, BoundaryMode::kNone, 1.2, 8, 90, 0.4, false, false},
      {BoundaryMode::kConservative, BoundaryMode::kConservative, 2.0, 15, 120, 0.4, true, false},
      {BoundaryMode::kAggressive, BoundaryMode::kAggressive, 0.5, 3, 45, 0.3, true, true},
      {BoundaryMode::kSpeakerChange, BoundaryMode::kSpeakerChange, 1.2, 8, 90, 0.4, false, false},
      {BoundaryMode::kTopicShift, BoundaryMode::kTopicShift, 1.2, 8, 90, 0.4, false, false},
  };
  for (const auto& r : rows) {
    // The trace prints -1 for the row with no mode, which tells it apart from the explicit kAuto
    // row with the same expected values.
    SCOPED_TRACE(r.mode ? static_cast<int>(*r.mode) : -1);
    VideoLogConfig config;
    config.boundaryMode = r.mode;
    const EffectiveConfig e = effective(config, "clip.mov");
    EXPECT_EQ(e.boundary_mode, r.effective_mode);
    EXPECT_DOUBLE_EQ(e.pause_threshold_seconds, r.pause);
    EXPECT_DOUBLE_EQ(e.min_block_seconds, r.min_block);
    EXPECT_DOUBLE_EQ(e.max_block_seconds, r.max_block);
    EXPECT_DOUBLE_EQ(e.scene_threshold, r.scene);
    EXPECT_EQ(e.detect_black, r.black);
    EXPECT_EQ(e.detect_scenes, r.scenes);
    // Mode-independent defaults.
    EXPECT_EQ(e.source, "clip.mov");
    EXPECT_EQ(e.timecode_start, "00:00:00:00");
    EXPECT_DOUBLE_EQ(e.frame_rate, 29.97);
    // Stays 0.4 in the aggressive row too, where the scene threshold drops to 0.3, so the two
    // settings do not move together.
    EXPECT_DOUBLE_EQ(e.black_min_duration_seconds, 0.4);
    EXPECT_DOUBLE_EQ(e.visual_boundary_min_silence_seconds, 0.4);
  }
}

TEST(VideoLogSettingsTest, ConfiguredValuesWinExceptDetectionOutsideAuto) {
  {
    VideoLogConfig c;
    c.boundaryMode = BoundaryMode::kNone;
    c.detectBlack = true;
    c.detectScenes = true;
    // Both switches are set to true, yet both come out false: outside auto the mode alone decides
    // detection.
    const auto e = effective(c, "a");
    EXPECT_FALSE(e.detect_black);
    EXPECT_FALSE(e.detect_scenes);
  }
  {
    VideoLogConfig c;
    c.boundaryMode = BoundaryMode::kAuto;
    // Only this switch is set, so black detection keeps auto's preset of true; each switch is
    // overridden on its own.
    c.detectScenes = false;
    const auto e = effective(c, "a");
    EXPECT_TRUE(e.detect_black);
    EXPECT_FALSE(e.detect_scenes);
  }
  {
    VideoLogConfig c;  // no mode: "auto" honours the switches too
    c.detectBlack = false;
    EXPECT_FALSE(effective(c, "a").detect_black);
  }
  {
    VideoLogConfig c;
    c.boundaryMode = BoundaryMode::kAggressive;
    // The aggressive preset is 0.3, so a 0.5 scene threshold can only come from here. The 0.5
    // expected for the pause is the preset's own value.
    c.sceneThreshold = 0.5;
    const auto e = effective(c, "a");
    EXPECT_DOUBLE_EQ(e.scene_threshold, 0.5);
    EXPECT_DOUBLE_EQ(e.pause_threshold_seconds, 0.5);
    EXPECT_DOUBLE_EQ(e.min_block_seconds, 3);
    EXPECT_DOUBLE_EQ(e.max_block_seconds, 45);
  }
  {
    VideoLogConfig c;
    c.boundaryMode = BoundaryMode::kConservative;
    // Replaces the preset's 120 alone; the pause of 2.0 and the minimum of 15 still come from the
    // conservative row.
    c.maxBlockSeconds = 60;
    const auto e = effective(c, "a");
    EXPECT_DOUBLE_EQ(e.max_block_seconds, 60);
    EXPECT_DOUBLE_EQ(e.pause_threshold_seconds, 2.0);
    EXPECT_DOUBLE_EQ(e.min_block_seconds, 15);
  }
  {
    // Passed through unchecked: the builder decides what they mean.
    VideoLogConfig c;
    // Defaults fill absent keys, not zero or empty ones: 0 stays 0 instead of becoming 29.97, and
    // the empty timecode below does not turn into "00:00:00:00".
    c.frameRate = 0;
    c.timecodeStart = "";
    c.pauseThresholdSeconds = -1;
    c.blackMinDurationSeconds = 0.01;
    c.visualBoundaryMinSilenceSeconds = 0;
    const auto e = effective(c, "a");
    EXPECT_EQ(e.frame_rate, 0);
    EXPECT_EQ(e.timecode_start, "");
    EXPECT_EQ(e.pause_threshold_seconds, -1);
    EXPECT_EQ(e.black_min_duration_seconds, 0.01);
    EXPECT_EQ(e.visual_boundary_min_silence_seconds, 0);
  }
}

// Absent and blank sources both yield the second argument of effective().
TEST(VideoLogSettingsTest, BlankSourceFallsBackToTheSourceName) {
  struct Case {
    std::optional<std::string> source;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "interview.mp4"},
      {"   ", "interview.mp4"},
      {"\t\xE3\x80\x80", "interview.mp4"},  // Unicode white space counts as blank
      {" Tape 7 ", " Tape 7 "},             // kept as configured, spaces and all
      {"Tape 7", "Tape 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.value_or("(absent)"));
    VideoLogConfig config;
    config.source = c.source;
    EXPECT_EQ(effective(config, "interview.mp4").source, c.want);
  }
}

// A trailing slash or "/." is dropped before the last component is taken, so
// "/Volumes/Media/clips/." gives "clips". Paths that leave no usable name, such as "/", "." or one
// ending in "..", come back whole.
TEST(VideoLogSettingsTest, SourceNameIsTheInputFileNameNotItsPath) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/Volumes/Media/Day 1/interview.mp4", "interview.mp4"},
      {"interview.mp4", "interview.mp4"},
      {"/Volumes/Media/clips/", "clips"},
      {"/Volumes/Media/clips/.", "clips"},
      {"/Volumes//Media//a.mov", "a.mov"},
      {"/", "/"},
      {"/Volumes/..", "/Volumes/.."},
      {".", "."},
      {"", ""},
      {"/tmp/caf\xC3\xA9\xFF.mov", "caf\xC3\xA9\xEF\xBF\xBD.mov"},  // invalid bytes replaced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(video_log_source_name(TranscribeInput{TranscribeInputPath{c.path}}), c.want);
  }
  // An S3 input yields its full key: the "tapes/" prefix stays, unlike a path's folders, and the
  // bucket is left out.
  EXPECT_EQ(video_log_source_name(TranscribeInput{TranscribeInputS3{"bucket", "tapes/t1.mov", {}, {}}}),
            "tapes/t1.mov");
}

}  // namespace
}  // namespace tolvo::helper::speech
