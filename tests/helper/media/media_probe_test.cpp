// --video-metadata on real ffprobe and clips made at test time.
#include <gtest/gtest.h>

#include "helper/src/media/ffmpeg_progress.h"
#include "helper/src/media/media_jobs.h"
#include "helper/src/media/media_probe.h"
#include "tests/support/media/media_test_support.h"

namespace tolvo::helper::media {
namespace {

using records::VideoMetadataArgs;

using common::Json;
using test::media::Clip;
using test::media::read_json;
using test::media::read_text;
using test::media::TempDir;
using test::media::write_text;
namespace fs = std::filesystem;

class VideoMetadataMode : public testing::Test {
 protected:
  void SetUp() override { test::media::detach_stdin(); }

  // Runs the job on `input` and returns its result document.
  Json run(const std::string& input, std::optional<std::string> ffprobe_path = std::nullopt) {
    const fs::path args_file = dir_ / "args.json";
    write_text(args_file, "{}");
    run_video_metadata_mode(VideoMetadataArgs{input, std::move(ffprobe_path), args_file.string(),
                                              (dir_ / "out/result.json").string(), args_file.string()});
    EXPECT_FALSE(fs::exists(args_file)) << "the argument file is deleted first";
    return read_json(dir_ / "out/result.json");
  }

  TempDir dir_;
  TempDir home_;
  test::media::ScopedEnv home_env_{"HOME", home_.path().string()};
};

TEST_F(VideoMetadataMode, WritesFfprobesDescriptionOfEachClip) {
  struct Case {
    Clip clip;
    const char* file;
    const char* format_name;
    std::vector<std::string> codecs;
    Json checks;  // JSON pointer -> expected value inside "metadata"
  };
  const Case cases[] = {
      {Clip::kMp4TestsrcWithTone, "clip.mp4", "mov,mp4,m4a,3gp,3g2,mj2", {"h264", "aac"},
       {{"/streams/0/width", 160}, {"/streams/0/height", 120}, {"/streams/0/nb_frames", "50"},
        {"/streams/0/r_frame_rate", "25/1"}, {"/streams/1/sample_rate", "48000"}}},
      {Clip::kMkvSmptebars, "bars.mkv", "matroska,webm", {"mpeg4", "pcm_s16le"},
       {{"/streams/0/width", 128}, {"/streams/0/height", 96}, {"/streams/1/channels", 1},
        {"/format/duration", "3.000000"}}},
      {Clip::kWavSine, "tone.wav", "wav", {"pcm_s16le"},
       {{"/streams/0/sample_rate", "48000"}, {"/streams/0/duration", "1.000000"}, {"/format/duration", "1.000000"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path clip = dir_ / c.file;
    test::media::make_clip(c.clip, clip);
    const Json doc = run(clip.string());
    // Exactly ffprobe's own JSON under "metadata", the input echoed unchanged.
    EXPECT_EQ(doc, (Json{{"input_path", clip.string()}, {"metadata", test::media::probe(clip)}, {"ok", true}}));
    const Json& meta = doc["metadata"];
    EXPECT_EQ(meta["format"]["format_name"], c.format_name);
    EXPECT_EQ(meta["format"]["filename"], clip.string());
    ASSERT_EQ(meta["streams"].size(), c.codecs.size());
    for (std::size_t i = 0; i < c.codecs.size(); ++i) EXPECT_EQ(meta["streams"][i]["codec_name"], c.codecs[i]);
    for (const auto& [pointer, expected] : c.checks.items()) {
      EXPECT_EQ(meta.at(Json::json_pointer(pointer)), expected) << pointer;
    }
  }
}

TEST_F(VideoMetadataMode, ProbeTotalsOfARealClip) {
  const fs::path clip = dir_ / "black.mp4";
  test::media::make_clip(Clip::kMp4Black, clip);
  auto probe = run_ffprobe_json(clip.string(), std::nullopt);
  ASSERT_TRUE(probe) << probe.error().message;
  const ProbeTotals totals = probe_totals(*probe);
  EXPECT_EQ(totals.total_frames, 50.0);
  EXPECT_EQ(totals.total_duration_ms, 2000u);
}

TEST_F(VideoMetadataMode, FailureTexts) {
  write_text(dir_ / "notes.txt", "these are not moving pictures\n");
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> ffprobe;
    std::string message;
  };
  const Case cases[] = {
      // ffprobe is run with "-v quiet": it says nothing, so the text ends there.
      {"missing file", (dir_ / "gone.mp4").string(), std::nullopt, "FFprobe failed: "},
      {"not media", (dir_ / "notes.txt").string(), std::nullopt, "FFprobe failed: "},
      {"tool missing", (dir_ / "notes.txt").string(), "/nonexistent/ffprobe",
       "launch FFprobe failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.input, c.ffprobe), (Json{{"input_path", c.input}, {"message", c.message}, {"ok", false}}));
  }
  // A tool whose output is not JSON ("echo" repeats its arguments).
  const Json doc = run((dir_ / "notes.txt").string(), "  /bin/echo ");
  EXPECT_EQ(doc["ok"], false);
  EXPECT_TRUE(doc["message"].get<std::string>().starts_with("parse FFprobe JSON failed: ")) << doc;
}

TEST_F(VideoMetadataMode, AnInputIsAlwaysAFileAndNeverWaitedOn) {
  // Run from a folder of its own: a path read as "-report" would leave
  // ffprobe's log there, "-h" or "-version" would answer in place of a probe.
  const TempDir cwd;
  const fs::path before = fs::current_path();
  fs::current_path(cwd.path());
  for (const char* option : {"-report", "-h", "-version"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(run(option), (Json{{"input_path", option}, {"message", "FFprobe failed: "}, {"ok", false}}));
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(cwd.path()));

  // A FIFO would hold ffprobe, and the helper with it, for ever.
  const test::media::Fifo fifo(dir_ / "live.mp4");
  Json doc;
  test::media::run_releasing(fifo, [&] { doc = run(fifo.str()); });
  EXPECT_EQ(
      doc,
      (Json{{"input_path", fifo.str()}, {"message", "input " + fifo.str() + " is not a regular file"}, {"ok", false}}));
  // "file:" names a file, as it does to ffprobe.
  test::media::make_clip(Clip::kWavSine, dir_ / "tone.wav");
  EXPECT_EQ(run("file:" + (dir_ / "tone.wav").string())["ok"], true);
}

TEST_F(VideoMetadataMode, TheUsersFilesAreNeverWrittenOverNorDeleted) {
  test::media::make_clip(Clip::kWavSine, dir_ / "tone.wav");
  write_text(dir_ / "notes.txt", "the user's notes");
  const std::string tone = read_text(dir_ / "tone.wav");
  write_text(dir_ / "args.json", "{}");
  // "args_path" names the user's notes, the command line the argument file;
  // the result path is the input through "..".
  fs::create_directory(dir_ / "sub");
  run_video_metadata_mode(VideoMetadataArgs{(dir_ / "tone.wav").string(), std::nullopt, (dir_ / "notes.txt").string(),
                                            (dir_ / "sub/../tone.wav").string(), (dir_ / "args.json").string()});
  EXPECT_EQ(read_text(dir_ / "tone.wav"), tone);
  EXPECT_EQ(read_text(dir_ / "notes.txt"), "the user's notes");
  EXPECT_TRUE(fs::exists(dir_ / "args.json")) << "not the file args_path names";
}

}  // namespace
}  // namespace tolvo::helper::media
