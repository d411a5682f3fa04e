// The media options of the built tolvo-helper, end to end: argument file in,
// documents out, exit code 0. Window runs are headless (no display given).
#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string_view>

#include "common/child_process.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/waiting.h"

// POSIX leaves the declaration of this variable to the program that uses it.
extern char** environ;

namespace tolvo::helper::media {
namespace {

using common::Json;
using test::media::read_json;
using test::media::read_text;
using test::media::TempDir;
using test::media::write_text;
namespace fs = std::filesystem;

struct HelperRun {
  // Stays in place when the helper could not be started or its output not captured. It differs
  // from 0 and from the -1 of code_or_minus_one(), so such a run cannot pass for a finished one.
  int code = -100;
  std::string err;
};

// A media file's duration as ffprobe reads it; "unreadable" when it cannot.
std::string duration_of(const std::string& file) {
  // Covers a failed probe as well as a missing or oddly typed field. The caller compares texts, so
  // it gets a readable mismatch where an exception would have ended the test.
  try {
    return test::media::probe(file)["format"]["duration"];
  } catch (const std::exception&) {
    return "unreadable";
  }
}

// Runs the real executable with a temporary job folder and a temporary home folder. Tests write
// their inputs with path(), run one option and then read the documents the helper left behind.
class HelperEndToEnd : public testing::Test {
 protected:
  // Runs the helper with one option and its argument file; returns the exit code.
  int run_helper(const std::string& option, const Json& args) {
    // The same path that run_with_stdin() writes to. The deletion check below holds only when the
    // arguments name this file as args_path, so a test that leaves it out or names another file
    // has to call run_with_stdin() directly.
    const fs::path args_file = dir_ / "args.json";
    const HelperRun run = run_with_stdin(option, args, std::nullopt);
    EXPECT_FALSE(fs::exists(args_file)) << "every media job deletes its argument file";
    return run.code;
  }

  // The same with standard input a pipe that holds `stdin_bytes` and stays
  // open while the helper runs (none: /dev/null).
  HelperRun run_with_stdin(const std::string& option, const Json& args, const std::optional<std::string>& stdin_bytes) {
    const fs::path args_file = dir_ / "args.json";
    // Written before the start, since the helper gets nothing but the option and this path on its
    // command line.
    write_text(args_file, args.dump());
    common::ProcessSpec spec;
    spec.argv = {TOLVO_HELPER_EXE, option, args_file.string()};
    spec.in = stdin_bytes ? common::StdStream::kPipe : common::StdStream::kNull;
    spec.out = common::StdStream::kPipe;
    spec.err = common::StdStream::kPipe;
    std::vector<std::string> env;
    // The list ends with a null pointer. It is copied anew for every run, so variables set by the
    // test just before, such as the certificate bundle, reach the helper.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      // The prefixes include the equals sign, so only these exact variables are dropped. Without
      // the two display variables the helper runs headless even on a desktop machine.
      if (!entry.starts_with("DISPLAY=") && !entry.starts_with("WAYLAND_DISPLAY=") && !entry.starts_with("HOME=")) {
        env.emplace_back(entry);
      }
    }
    // Added after the old entry was filtered out, so there is a single HOME. Whatever the helper
    // installs below its home folder lands in the temporary one and not in that of the person
    // running the tests.
    env.push_back("HOME=" + home_.path().string());
    spec.env = std::move(env);
    auto child = common::ChildProcess::start(spec);
    // EXPECT together with a return, because the fatal ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return {};
    if (stdin_bytes) {
      // The bytes go in with one write before anything is known to read them, so they have to be
      // few enough to fit into the pipe's buffer.
      EXPECT_EQ(::write(child->stdin_fd(), stdin_bytes->data(), stdin_bytes->size()),
                static_cast<ssize_t>(stdin_bytes->size()));
    }
    // The pipe stays open until the helper has ended (or the guard killed it).
    auto run = common::capture_output(*child, {.timeout = test_support::kWaitGuard});
    EXPECT_TRUE(run) << (run ? "" : run.error().message);
    if (!run) return {};
    // A run that hit the guard fails here, whatever code it reports afterwards.
    EXPECT_FALSE(run->timed_out);
    // Standard output is captured along with the rest but not handed on; the tests read files and
    // standard error.
    return {run->status.code_or_minus_one(), run->err};
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
  // Separate from the job folder, so files installed below home do not mix with the job's
  // documents.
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
  // The helper's metadata must equal what ffprobe says about the same file when the test asks it
  // directly.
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
  // At the end of a job the status and the result file hold the same document, so a reader of
  // either one sees the outcome.
  EXPECT_EQ(read_json(path("status.json")), done);
  EXPECT_EQ(test::media::probe(path("out.mkv"))["streams"][1]["codec_name"], "pcm_s16le");
}

TEST_F(HelperEndToEnd, InstallFfmpegToolsFromDownloads) {
  fs::create_directories(dir_.path() / "served");
  // Small shell scripts take the place of the real programs. Each prints its own name, so a file
  // stored under the wrong name would show in its content.
  for (const char* name : {"ffmpeg", "ffprobe", "ffplay"}) {
    write_text(dir_.path() / "served" / name, std::string("#!/bin/sh\necho ") + name + "\n");
  }
  // The server comes first because it supplies the certificate file. Both objects have to live
  // until the helper has ended, as the downloads happen during the run.
  const test::media::HttpsServer server(dir_.path() / "served");
  // Sets the variable in the test's own environment; the helper inherits it through the copy of
  // environ and so accepts the test server's certificate.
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
  // The folder lies below the HOME given to the helper, which is the temporary one.
  const fs::path managed = home_.path() / "Library/Application Support/fm_tolvo_plugin/tools/bin";
  EXPECT_EQ(test::media::read_text(managed / "FFprobe"), "#!/bin/sh\necho ffprobe\n");
}

TEST_F(HelperEndToEnd, FfmpegNeverReadsTheHelpersStandardInput) {
  test::media::make_clip(test::media::Clip::kMp4TestsrcWithTone, path("in.mp4"));
  // The runs share all arguments except the output name, so the name is the one parameter.
  const auto transcode = [&](const std::string& output) {
    return Json{{"job_id", "stdin"},
                {"input_path", path("in.mp4")},
                {"output_path", path(output)},
                {"ffmpeg_args", {"-c:v", "mpeg4", "-an"}},
                {"tape_name", ""},
                {"master_clip_name", ""},
                {"args_path", path("args.json")},
                {"status_path", path("status.json")},
                {"result_path", path("result.json")}};
  };
  // A "q" waiting on the helper's standard input would end FFmpeg at once,
  // and the cut-short run would still count as done.
  HelperRun run = run_with_stdin("--transcode", transcode("out.mkv"), "q\n");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(read_json(path("result.json"))["status"], "done");
  // The duration is what proves the point, since the exit code and the status would look the same
  // for a run that was cut short. ffprobe gives it as text with six decimals, hence the string
  // comparison.
  EXPECT_EQ(duration_of(path("out.mkv")), "2.000000") << "the whole clip";

  // Without "-y" an existing output is refused; FFmpeg would otherwise ask
  // on the open standard input and wait for an answer for ever.
  write_text(path("existing.mkv"), "the user's edit");
  // The advanced form takes a list of inputs and a list of outputs, and each output brings its own
  // FFmpeg arguments. None of them is "-y" here.
  run = run_with_stdin("--transcode-advanced",
                       Json{{"job_id", "prompt"},
                            {"inputs", {path("in.mp4")}},
                            {"outputs", {{{"path", path("existing.mkv")}, {"args", {"-c:v", "mpeg4"}}}}},
                            {"args_path", path("args.json")},
                            {"status_path", path("status.json")},
                            {"result_path", path("result.json")}},
                       "");
  // The helper's own exit code stays 0 although the job failed; the failure is in the document,
  // where exit_code is 1.
  EXPECT_EQ(run.code, 0);
  const Json doc = read_json(path("result.json"));
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["exit_code"], 1);
  EXPECT_EQ(read_text(path("existing.mkv")), "the user's edit");
}

TEST_F(HelperEndToEnd, OnlyTheArgumentFileIsDeletedAndAnUnwrittenResultIsSaid) {
  test::media::make_clip(test::media::Clip::kWavSine, path("tone.wav"));
  write_text(path("notes.txt"), "the user's notes");
  // Calls run_with_stdin() and not run_helper(), because the argument file is expected to survive
  // this run.
  HelperRun run = run_with_stdin(
      "--video-metadata",
      Json{{"input_path", path("tone.wav")}, {"args_path", path("notes.txt")}, {"result_path", path("meta.json")}},
      std::nullopt);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(read_json(path("meta.json"))["ok"], true);
  // args_path names the notes while the helper was started with args.json. The two do not match,
  // so neither file may be deleted.
  EXPECT_EQ(read_text(path("notes.txt")), "the user's notes");
  EXPECT_TRUE(fs::exists(path("args.json"))) << "args_path did not name it";

  // A result path below a file cannot be written: the helper says so.
  write_text(path("blocker"), "a file where a folder would be");
  // The result path runs through "blocker", which is a plain file, so the folder it needs cannot
  // be created. The status path is an ordinary one.
  run = run_with_stdin("--transcode",
                       Json{{"job_id", "e2e"},
                            {"input_path", path("tone.wav")},
                            {"output_path", path("out.wav")},
                            {"ffmpeg_args", Json::array()},
                            {"tape_name", ""},
                            {"master_clip_name", ""},
                            {"status_path", path("status.json")},
                            {"result_path", path("blocker/result.json")}},
                       std::nullopt);
  EXPECT_EQ(run.code, 0);
  // The transcode itself went well, and the status file says so; losing the result file does not
  // turn it into a failure.
  EXPECT_EQ(read_json(path("status.json"))["status"], "done");
  // With no result file to read, standard error is where the loss shows: the path that could not
  // be written and the system's reason.
  EXPECT_NE(run.err.find("write " + path("blocker/result.json") + " failed: Not a directory"), std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace tolvo::helper::media
