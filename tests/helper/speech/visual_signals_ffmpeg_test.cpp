// The pre-pass with the real ffmpeg over a clip made of lavfi colour sources
// with known black stretches and hard cuts, and the ways it can come to
// nothing: detections off, no input, a tool that cannot start, a failing run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/child_process.h"
#include "helper/src/speech/visual_signals.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/temp_dir.h"

namespace tolvo::helper::speech {
namespace {

using records::VideoLogConfig;
using records::BoundaryMode;
using records::TranscribeArgs;
using records::TranscribeInputPath;
using records::TranscribeInputS3;

constexpr double kFrame = 1.0 / 25;

// white 2 s | black 1 s | yellow 2 s | blue 1.6 s | black 1 s | white 1.4 s at
// 25 fps: black from 2 and 6.6; hard cuts at 2, 3, 5 and 7.6 (blue to black
// scores 0.25, under the default threshold of 0.4).
void make_cut_clip(const std::filesystem::path& out) {
  const char* parts[][2] = {{"white", "2"}, {"black", "1"}, {"yellow", "2"},
                            {"blue", "1.6"}, {"black", "1"}, {"white", "1.4"}};
  common::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  for (const auto& p : parts) {
    spec.argv.insert(spec.argv.end(),
                     {"-f", "lavfi", "-i", std::string("color=") + p[0] + ":s=160x120:r=25:d=" + p[1]});
  }
  spec.argv.insert(spec.argv.end(), {"-filter_complex", "[0][1][2][3][4][5]concat=n=6:v=1:a=0", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", out.string()});
  auto run = common::run_and_capture(spec);
  ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
}

void expect_times(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size()) << testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], kFrame) << "at " << i;
}

class VisualSignalsFfmpegTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::media::detach_stdin();
    clip_dir_ = new test_support::TempDir();
    make_cut_clip(clip());
  }
  static void TearDownTestSuite() {
    delete clip_dir_;
    clip_dir_ = nullptr;
  }
  static std::filesystem::path clip() { return *clip_dir_ / "cuts.mp4"; }

  static TranscribeArgs args_for(const std::string& input, const std::string& ffmpeg = "ffmpeg") {
    TranscribeArgs a;
    a.job_id = "vl";
    a.input = TranscribeInputPath{input};
    a.ffmpeg_path = ffmpeg;
    return a;
  }

  // Runs the pass, capturing the helper's standard error and counting the
  // "analyzing_video" calls; every child must be reaped when it returns.
  VisualSignals run(const TranscribeArgs& args, const VideoLogConfig& settings = {}) {
    analyzing_calls_ = 0;
    testing::internal::CaptureStderr();
    VisualSignals s = detect_visual_signals(args, settings, "cuts.mp4", [this] { ++analyzing_calls_; });
    stderr_ = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(test::media::child_pids().empty());
    return s;
  }

  static inline test_support::TempDir* clip_dir_ = nullptr;
  int analyzing_calls_ = 0;
  std::string stderr_;
};

TEST_F(VisualSignalsFfmpegTest, FindsBlackStartsAndHardCutsWithinAFrame) {
  const auto s = run(args_for(clip().string()));
  EXPECT_EQ(analyzing_calls_, 1);
  expect_times(s.black_starts, {2.0, 6.6});
  expect_times(s.scene_changes, {2.0, 3.0, 5.0, 7.6});
  EXPECT_EQ(stderr_, "");
}

TEST_F(VisualSignalsFfmpegTest, SettingsChooseTheFilters) {
  VideoLogConfig low;
  low.sceneThreshold = 0.2;
  low.blackMinDurationSeconds = 1.5;  // longer than either black stretch
  const auto s = run(args_for(clip().string()), low);
  EXPECT_TRUE(s.black_starts.empty());
  expect_times(s.scene_changes, {2.0, 3.0, 5.0, 6.6, 7.6});

  VideoLogConfig black_only;
  black_only.detectScenes = false;
  const auto b = run(args_for(clip().string()), black_only);
  expect_times(b.black_starts, {2.0, 6.6});
  EXPECT_TRUE(b.scene_changes.empty());
}

TEST_F(VisualSignalsFfmpegTest, NothingRunsWithBothDetectionsOff) {
  VideoLogConfig none;
  none.boundaryMode = BoundaryMode::kNone;
  none.detectBlack = true;  // not honoured outside "auto"
  // A program that cannot start would say so on standard error: it is never tried.
  const auto s = run(args_for(clip().string(), "/nonexistent/ffmpeg"), none);
  EXPECT_EQ(analyzing_calls_, 0);
  EXPECT_TRUE(s.black_starts.empty());
  EXPECT_TRUE(s.scene_changes.empty());
  EXPECT_EQ(stderr_, "");
}

TEST_F(VisualSignalsFfmpegTest, AMissingInputOrAnS3InputSetsTheStageButRunsNothing) {
  const auto gone = run(args_for((*clip_dir_ / "vanished.mp4").string(), "/nonexistent/ffmpeg"));
  EXPECT_EQ(analyzing_calls_, 1);
  EXPECT_TRUE(gone.black_starts.empty());
  EXPECT_TRUE(gone.scene_changes.empty());
  EXPECT_EQ(stderr_, "");

  TranscribeArgs s3 = args_for("", "/nonexistent/ffmpeg");
  s3.input = TranscribeInputS3{"bucket", "cuts.mp4", {}, {}};
  const auto remote = run(s3);
  EXPECT_EQ(analyzing_calls_, 1);
  EXPECT_TRUE(remote.scene_changes.empty());
  EXPECT_EQ(stderr_, "");
}

TEST_F(VisualSignalsFfmpegTest, AToolThatCannotStartLeavesTheListsEmpty) {
  const auto s = run(args_for(clip().string(), "/nonexistent/ffmpeg"));
  EXPECT_EQ(analyzing_calls_, 1);
  EXPECT_TRUE(s.black_starts.empty());
  EXPECT_TRUE(s.scene_changes.empty());
  EXPECT_EQ(stderr_, "ffmpeg visual-signal spawn failed: No such file or directory (os error 2)\n");
}

TEST_F(VisualSignalsFfmpegTest, AnUnsuccessfulRunIsReported) {
  const auto not_video = clip_dir_->write("notes.mp4", "not a video");
  ASSERT_TRUE(not_video);
  const auto s = run(args_for(not_video->string()));
  EXPECT_TRUE(s.black_starts.empty());
  EXPECT_TRUE(s.scene_changes.empty());
  EXPECT_EQ(stderr_, "ffmpeg visual-signal pre-pass non-zero exit\n");
}

}  // namespace
}  // namespace tolvo::helper::speech
