// The media options of the built tolvo-helper, end to end: argument file in,
// documents out, exit code 0. Window runs are headless (no display given).
#include <gtest/gtest.h>

#include <string_view>

#include "common/child_process.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/waiting.h"

extern char** environ;

namespace tolvo::helper::media {
namespace {

using common::Json;
using test::media::read_json;
using test::media::TempDir;
using test::media::write_text;
namespace fs = std::filesystem;

class HelperEndToEnd : public testing::Test {
 protected:
  // Runs the helper with one option and its argument file; returns the exit code.
  int run_helper(const std::string& option, const Json& args) {
    const fs::path args_file = dir_ / "args.json";
    write_text(args_file, args.dump());
    common::ProcessSpec spec;
    spec.argv = {TOLVO_HELPER_EXE, option, args_file.string()};
    spec.in = common::StdStream::kNull;
    spec.out = common::StdStream::kPipe;
    spec.err = common::StdStream::kPipe;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") && !entry.starts_with("HOME=")) {
        env.emplace_back(entry);
      }
    }
    env.push_back("HOME=" + home_.path().string());
    spec.env = std::move(env);
    auto run = common::run_and_capture(spec, {.timeout = test_support::kWaitGuard});
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    if (!run) return -100;
    EXPECT_FALSE(run->timed_out);
    EXPECT_FALSE(fs::exists(args_file)) << "every media job deletes its argument file";
    return run->status.code_or_minus_one();
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
  TempDir home_;
};

TEST_F(HelperEndToEnd, VideoMetadataAndTranscode) {
  test::media::make_clip(test::media::Clip::kMp4TestsrcWithTone, path("in.mp4"));
  ASSERT_EQ(run_helper("--video-metadata", Json{{"input_path", path("in.mp4")},
                                                {"result_path", path("meta.json")},
                                                {"args_path", path("args.json")}}),
            0);
  const Json meta = read_json(path("meta.json"));
  EXPECT_EQ(meta["ok"], true);
  EXPECT_EQ(meta["metadata"], test::media::probe(path("in.mp4")));

  ASSERT_EQ(run_helper("--transcode", Json{{"job_id", "e2e"},
                                           {"input_path", path("in.mp4")},
                                           {"output_path", path("out.mkv")},
                                           {"FFmpeg_args", {"-c:v", "mpeg4", "-c:a", "pcm_s16le"}},
                                           {"tape_name", ""},
                                           {"master_clip_name", ""},
                                           {"args_path", path("args.json")},
                                           {"status_path", path("status.json")},
                                           {"result_path", path("result.json")}}),
            0);
  const Json done = read_json(path("result.json"));
  EXPECT_EQ(done["status"], "done") << done;
  EXPECT_EQ(read_json(path("status.json")), done);
  EXPECT_EQ(test::media::probe(path("out.mkv"))["streams"][1]["codec_name"], "pcm_s16le");
}

TEST_F(HelperEndToEnd, InstallFfmpegToolsFromDownloads) {
  fs::create_directories(dir_.path() / "served");
  for (const char* name : {"ffmpeg", "ffprobe", "ffplay"}) {
    write_text(dir_.path() / "served" / name, std::string("#!/bin/sh\necho ") + name + "\n");
  }
  const test::media::HttpsServer server(dir_.path() / "served");
  test::media::ScopedEnv ca("CURL_CA_BUNDLE", server.ca_file().string());
  ASSERT_EQ(run_helper("--install-ffmpeg-tools",
                       Json{{"mode", "urls"},
                            {"urls",
                             {{"ffmpeg", server.url("files", "ffmpeg")},
                              {"ffprobe", server.url("chunked", "ffprobe")},
                              {"ffplay", server.url("files", "ffplay")}}},
                            {"args_path", path("args.json")},
                            {"result_path", path("tools.json")}}),
            0);
  const Json doc = read_json(path("tools.json"));
  EXPECT_EQ(doc["status"], "done") << doc;
  const fs::path managed = home_.path() / "Library/Application Support/fm_tolvo_plugin/tools/bin";
  EXPECT_EQ(test::media::read_text(managed / "FFprobe"), "#!/bin/sh\necho ffprobe\n");
}

}  // namespace
}  // namespace tolvo::helper::media
