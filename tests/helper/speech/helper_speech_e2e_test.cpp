// The speech options of the built tolvo-helper, end to end: argument file in,
// status document, transcript files and exit code 0 out, with real ffmpeg and
// the stand-in whisper-cli. Runs are headless (no display given, so no page
// waits) unless a test says otherwise; the plug-in's side is played by
// reading the status file while the job runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "common/child_process.h"
#include "common/json.h"
#include "tests/helper/speech/speech_test_support.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

// Runs the helper as a child process against files in a per-test temporary directory and checks
// what it leaves behind. A test starts from a complete, valid job description, alters the fields
// it is about, and hands it to the fixture's runner, which writes the argument file, builds a
// controlled environment, starts the process and collects its exit code and error output. The test
// then reads the status or result document and the written files. Two tests also run a second
// thread that follows the status file during the job; it shares only the directory and a few
// locals with the main thread, and is joined before the first fatal assertion. The failure table
// at the end reuses the same fixture with one altered job per row.
extern char** environ;

namespace tolvo::helper::speech {
namespace {

using common::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kGolden = TOLVO_SPEECH_GOLDEN_DIR;

// The starting code of -100 is what a test sees when the helper could not be started or its output
// not captured, so the usual check for 0 fails then too.
struct HelperRun {
  int code = -100;
  std::string err;
};

class SpeechEndToEnd : public ::testing::Test {
 protected:
  // tmp and home must exist before the helper starts, since spec() points TMPDIR and HOME at them,
  // and tests later call fs::is_empty on tmp, which throws for a path that does not exist. The
  // input clip is not made here: a test creates the one it needs.
  void SetUp() override {
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    fixtures::make_model(dir / "ggml-base.en.bin");
  }

  // The order of the outputs matters: the first test matches doc["outputs"][i] to its own file
  // list by position, and the output_write_failed case changes entry 1, the JSON one. args_path
  // must name the same file that spec() writes, because tests check that this file is gone after a
  // transcription.
  Json transcribe_args(const std::string& job_id = "e2e-1") const {
    return Json{{"job_id", job_id},
                {"input", {{"kind", "path"}, {"value", (dir / "in.mp4").string()}}},
                {"model_path", (dir / "ggml-base.en.bin").string()},
                {"whisper_cli_path", fixtures::stand_in_whisper().string()},
                {"ffmpeg_path", "ffmpeg"},
                {"outputs",
                 {{{"format", "text"}, {"path", (dir / "out/t.txt").string()}},
                  {{"format", "json"}, {"path", (dir / "out/t.json").string()}},
                  {{"format", "srt"}, {"path", (dir / "out/t.srt").string()}},
                  {{"format", "vtt"}, {"path", (dir / "out/t.vtt").string()}}}},
                {"status_path", status_path().string()},
                {"args_path", (dir / "args.json").string()}};
  }
  // The cancel sentinel is this path with ".cancel" appended, so it lies in the same directory.
  fs::path status_path() const { return dir / "jobs/status.json"; }

  common::ProcessSpec spec(const std::string& option, const Json& args, const std::vector<std::string>& extra_env,
                           bool display = false) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the arguments are complete on disk before a process is started. Writing them on
    // every call is needed because a transcription removes the file.
    std::ofstream(dir / "args.json") << args.dump();
    common::ProcessSpec s;
    s.argv = {TOLVO_HELPER_EXE, option, (dir / "args.json").string()};
    s.in = common::StdStream::kNull;
    std::vector<std::string> env;
    // Copies the parent's environment except for the names set anew below. Appending without
    // dropping the old entry would leave two of the same name, and a lookup commonly returns the
    // first, so the helper would use the real home or temporary directory. The "=" in the prefixes
    // keeps longer names such as HOMEPAGE from matching.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("TMPDIR=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
      if (v.starts_with("DISPLAY=") && !display) continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + (dir / "home").string());
    env.push_back("TMPDIR=" + (dir / "tmp").string());
    env.push_back("TOLVO_FAKE_WHISPER_SCRIPT=" + (kGolden / "script.json").string());
    // Appended as given, with no check for duplicates: a caller should pass names that are not in
    // the environment already.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    s.env = std::move(env);
    return s;
  }

  // With `stdin_bytes`, standard input is a pipe that holds them and stays
  // open while the helper runs; otherwise /dev/null.
  HelperRun run(const std::string& option, const Json& args, const std::vector<std::string>& extra_env = {},
                const std::optional<std::string>& stdin_bytes = std::nullopt) const {
    common::ProcessSpec s = spec(option, args, extra_env);
    if (stdin_bytes) s.in = common::StdStream::kPipe;
    auto child = common::ChildProcess::start(s);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return {};
    }
    // The bytes are written before anything else waits on the child, so they must fit in the
    // pipe's buffer or this call could block; the one caller sends two bytes. A short write fails
    // the test through the count.
    if (stdin_bytes) {
      EXPECT_EQ(::write(child->stdin_fd(), stdin_bytes->data(), stdin_bytes->size()),
                static_cast<ssize_t>(stdin_bytes->size()));
    }
    // The guard bounds a helper that hangs. A timeout is recorded as a non-fatal failure, so run()
    // still returns normally and a caller with a second thread gets to join it.
    auto r = common::capture_output(*child, {.timeout = test_support::kWaitGuard});
    HelperRun out;
    if (!r) {
      ADD_FAILURE() << r.error().message;
      return out;
    }
    EXPECT_FALSE(r->timed_out);
    out.code = r->status.code_or_minus_one();
    out.err = r->err;
    return out;
  }

  // Throws on text that is not JSON, so it is meant for after run() has returned; peek_status() is
  // the one to use while the job is running.
  Json status() const { return Json::parse(fixtures::read_text(status_path())); }
  // The status document as the plug-in sees it at this moment; null while
  // there is none.
  Json peek_status() const {
    // With exceptions turned off, unparsable text gives a discarded value, which is not an object
    // and so becomes null. A throw here would leave the polling thread's function and end the
    // whole test program.
    Json doc = Json::parse(fixtures::read_text(status_path()), nullptr, false);
    return doc.is_object() ? doc : Json();
  }

  test_support::TempDir dir;
};

// The cues of a subtitle file as ffprobe reads them: [start, duration] in ms.
Json cue_times(const fs::path& file) {
  common::ProcessSpec spec;
  spec.argv = {"ffprobe", "-v", "error", "-of", "json", "-show_entries", "packet=pts,duration", file.string()};
  auto r = common::run_and_capture(spec);
  EXPECT_TRUE(r && r->status.success());
  // Starting from an array makes the result [] and not null when there are no cues, and makes
  // push_back add a pair of numbers as a nested array. A cue from 1.900 s to 3.250 s becomes
  // [1900,1350].
  Json out = Json::array();
  if (!r) return out;
  const Json probed = Json::parse(r->out);
  for (const auto& p : probed["packets"]) out.push_back({p["pts"], p["duration"]});
  return out;
}

// Has ffmpeg decode the subtitle file and write it as SRT to standard output, so that a VTT file
// can be compared as text with the helper's own SRT.
std::string as_srt_by_ffmpeg(const fs::path& file) {
  common::ProcessSpec spec;
  spec.argv = {"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-f", "srt", "-"};
  auto r = common::run_and_capture(spec);
  EXPECT_TRUE(r && r->status.success());
  return r ? r->out : "";
}

TEST_F(SpeechEndToEnd, TranscribesAClipIntoTheFourFiles) {
  fixtures::make_clip(dir / "in.mp4", 4);
  // whisper-cli waits until the plug-in's side has seen the job transcribing.
  const fixtures::WhisperGate gate(dir.path());
  // Needs no lock: the second thread is the only one to touch it until the join, and the main
  // thread only uses it afterwards.
  std::vector<std::string> seen;
  std::atomic<bool> done{false};
  // Records a stage only when it differs from the last one, so repeated polls of the same state
  // add one entry. Opening the gate only on "transcribing/running" keeps whisper-cli waiting until
  // that state is in the list, which is why the test can insist on finding it although other
  // stages may be missed.
  auto look = [&] {
    if (const Json doc = peek_status(); doc.is_object()) {
      const std::string s = doc["stage"].get<std::string>() + "/" + doc["status"].get<std::string>();
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      if (s == "transcribing/running") gate.open();
    }
  };
  std::thread plugin([&] {
    while (!done) {
      look();
      std::this_thread::sleep_for(5ms);
    }
  });
  const HelperRun r = run("--whisper-transcribe", transcribe_args(), {gate.env()});
  // Must come before the join, or the polling loop would not end. The join in turn must come
  // before any ASSERT: that returns from the test, and destroying a thread that is still joinable
  // terminates the program.
  done = true;
  plugin.join();
  look();  // a headless helper exits right after its last write: the plug-in reads it then
  ASSERT_EQ(r.code, 0) << r.err;
  // A reader polling the file may miss a short stage, never see them out of order.
  const std::vector<std::string> order{"starting/running", "extracting_audio/running", "transcribing/running",
                                       "finalizing/running", "finalizing/done"};
  // Checks that the seen states are a subsequence of the order: the search resumes from the last
  // match, so it can skip forward but not go back. Extracting, transcribing, done passes;
  // transcribing followed by extracting runs to the end and fails.
  auto at = order.begin();
  for (const auto& s : seen) {
    at = std::find(at, order.end(), s);
    ASSERT_NE(at, order.end()) << s << " out of order in " << ::testing::PrintToString(seen);
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), "transcribing/running"), seen.end());
  EXPECT_EQ(seen.back(), "finalizing/done");

  const Json doc = status();
  EXPECT_EQ(doc["status"], "done");
  EXPECT_EQ(doc["job_id"], "e2e-1");
  EXPECT_EQ(doc["progress_pct"], 100.0);
  EXPECT_EQ(doc["language_detected"], "en");
  // The end of the last cue, 3250 + 650 = 3900 ms, and not the 4 seconds of the clip.
  EXPECT_EQ(doc["duration_s"], 3.9);
  EXPECT_EQ(doc["error"], nullptr);
  // Both lists follow the order of the outputs in transcribe_args(); the index i ties the golden
  // file, the written file and the status entry together.
  const char* golden[] = {"transcript.txt", "transcript.json", "transcript.srt", "transcript.vtt"};
  const char* names[] = {"t.txt", "t.json", "t.srt", "t.vtt"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(fixtures::read_text(dir / "out" / names[i]), fixtures::read_text(kGolden / golden[i]));
    EXPECT_EQ(doc["outputs"][i]["bytes"], fs::file_size(dir / "out" / names[i]));
  }
  // ffmpeg, an independent reader of both subtitle formats, sees the same cues.
  const Json cues = Json::parse(R"([[0,1480],[1900,1350],[3250,650]])");
  EXPECT_EQ(cue_times(dir / "out/t.srt"), cues);
  EXPECT_EQ(cue_times(dir / "out/t.vtt"), cues);
  EXPECT_EQ(as_srt_by_ffmpeg(dir / "out/t.vtt"), fixtures::read_text(dir / "out/t.srt"));
  EXPECT_FALSE(fs::exists(dir / "args.json"));
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "no temporary file left";
}

TEST_F(SpeechEndToEnd, WritesTheVideoLogFromRealSignals) {
  // Picture, a black stretch from 1.6 s to 2.4 s in the pause after the first
  // sentence, then other picture: the pre-pass must find the black in the
  // real ffmpeg's output for the log to end its first block there.
  test::media::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1.6", "-f", "lavfi", "-i",
                        "color=black:size=160x120:rate=25:duration=0.8", "-f", "lavfi", "-i",
                        "testsrc2=size=160x120:rate=25:duration=1.6", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=4", "-filter_complex",
                        "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-map", "3:a", "-c:v", "libx264",
                        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                        (dir / "in.mp4").string()});
  Json args = transcribe_args();
  // Replaces the four default outputs with a single one; the outer braces make it an array of one
  // object. The first cue ends at 1.48 s and the next starts at 1.9 s, so the black beginning at
  // 1.6 s falls between them.
  args["outputs"] = {{{"format", "video_log_json"}, {"path", (dir / "out/log.json").string()}}};
  args["video_log"] = {{"minBlockSeconds", 1}, {"timecodeStart", "01:00:00:00"}, {"frameRate", 25}};
  // A "q" waiting on the helper's standard input would end the pre-pass's
  // ffmpeg before it reached the black.
  const HelperRun r = run("--whisper-transcribe", args, {}, "q\n");
  ASSERT_EQ(r.code, 0) << r.err;

  const Json doc = status();
  EXPECT_EQ(doc["status"], "done");
  EXPECT_EQ(doc["stage"], "analyzing_video");
  ASSERT_EQ(doc["outputs"].size(), 1u);
  EXPECT_EQ(doc["outputs"][0]["format"], "video_log_json");
  EXPECT_EQ(doc["outputs"][0]["bytes"], fs::file_size(dir / "out/log.json"));

  const std::string text = fixtures::read_text(dir / "out/log.json");
  // Compares the raw text, since indentation, the file name without its directory and the lack of
  // a final newline are lost once the document is parsed.
  EXPECT_TRUE(text.starts_with("{\n  \"media\": {\n    \"source\": \"in.mp4\",")) << text.substr(0, 80);
  EXPECT_FALSE(text.ends_with("\n"));
  // ordered_json keeps the keys as they stand in the file, so the list below checks the order they
  // were written in; nlohmann's default type would sort them.
  const auto log = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : log.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"media", "transcription_engine", "blocks", "words"}));
  EXPECT_EQ(log["media"]["duration_seconds"], 3.9);
  EXPECT_EQ(log["media"]["timecode_start"], "01:00:00:00");
  EXPECT_EQ(log["transcription_engine"]["model"], "base.en");
  EXPECT_EQ(log["transcription_engine"]["language"], "en");
  // Fatal, because the lines below index the first block and take the last; with at least two,
  // those are different blocks.
  ASSERT_GE(log["blocks"].size(), 2u) << text;
  const auto& first = log["blocks"][0];
  EXPECT_EQ(first["boundary_reason"], "video_fade_to_black") << text;
  EXPECT_EQ(first["start_tc"], "01:00:00:00");
  EXPECT_EQ(first["transcript"], "Welcome to the edit suite.");
  EXPECT_EQ(log["blocks"].back()["boundary_reason"], "end_of_input");
  EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "no temporary file left";
}

TEST_F(SpeechEndToEnd, TheSentinelCancelsFromOutside) {
  // Twenty windows: once the first is reported, whisper-cli has lines left
  // for seconds, long after the poller has seen the sentinel.
  fixtures::make_wav(dir / "in.mp4.wav", 600);
  Json args = transcribe_args();
  args["input"]["value"] = (dir / "in.mp4.wav").string();
  std::thread plugin([&] {
    // The plug-in creates the sentinel once transcription is under way (or
    // after the guard, when the job never got there).
    (void)test::media::wait_until([&] {
      // The object check has to come first: peek_status() returns null before there is a document,
      // and looking up a key in a const null value is not allowed.
      const Json doc = peek_status();
      return doc.is_object() && doc["stage"] == "transcribing" && doc["progress_pct"] > 0;
    });
    // Opening the stream creates an empty file; its existence is the signal, not its content. It
    // is created even if the wait gave up, so a stuck job still gets cancelled.
    std::ofstream(status_path().string() + ".cancel").flush();
  });
  const HelperRun r = run("--whisper-transcribe", args,
                          {"TOLVO_FAKE_WHISPER_DELAY_MS=300", "TOLVO_FAKE_WHISPER_LOG=" + (dir / "seen.json").string()});
  plugin.join();
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = status();
  EXPECT_EQ(doc["status"], "cancelled");
  EXPECT_EQ(doc["stage"], "transcribing");
  EXPECT_EQ(doc["error"], nullptr);
  EXPECT_FALSE(fs::exists(status_path().string() + ".cancel"));
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  const Json seen = Json::parse(fixtures::read_text(dir / "seen.json"));
  // A killed process that has not been waited for keeps its /proc entry as a zombie, so this also
  // requires that whisper-cli was reaped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(seen["pid"].get<int>()) + "/status")) << "whisper-cli was killed";
}

TEST_F(SpeechEndToEnd, InstallsThroughTheBuiltHelper) {
  fs::create_directories(dir / "served");
  std::ofstream(dir / "served/whisper-cli") << "#!/bin/sh\necho whisper\n";
  std::ofstream(dir / "served/ggml-base.bin") << std::string(400'000, 'w');
  const test::media::HttpsServer server(dir / "served");
  const std::vector<std::string> env{"TOLVO_EXTRA_CA_FILE=" + server.ca_file().string()};
  // Computed from the file being served, so the expected digest follows the content if the test
  // data changes.
  auto digest = [&](const char* name) { return test::media::sha256sum(dir / "served" / name); };

  const std::string tools_result = (dir / "tools.json").string();
  HelperRun r = run("--install-whisper-tools",
                    Json{{"job_id", "t"},
                         {"whisper_cli_url", server.url("files", "whisper-cli")},
                         {"sha256_whisper_cli", digest("whisper-cli")},
                         {"force", false},
                         {"bin_dir", (dir / "bin").string()},
                         {"result_path", tools_result}},
                    env);
  ASSERT_EQ(r.code, 0) << r.err;
  Json doc = Json::parse(fixtures::read_text(tools_result));
  EXPECT_EQ(doc["message"], "Whisper tools installed");
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["status"], "installed");
  EXPECT_EQ(doc["result_path"], tools_result);
  EXPECT_EQ(doc["details"]["paths"]["whisper_cli"], (dir / "bin/whisper-cli").string());
  EXPECT_TRUE(fs::exists(dir / "args.json")) << "the installs leave their argument file alone";

  const std::string model_result = (dir / "model.json").string();
  Json model{{"job_id", "m"},         {"name", "base"},
             {"url", server.url("chunked", "ggml-base.bin")},
             {"sha256", digest("ggml-base.bin")},
             {"bytes", 400'000},      {"force", false},
             {"dest_dir", (dir / "models").string()},
             {"dest_path", (dir / "models/ggml-base.bin").string()},
             {"result_path", model_result}};
  r = run("--install-whisper-model", model, env);
  ASSERT_EQ(r.code, 0) << r.err;
  doc = Json::parse(fixtures::read_text(model_result));
  // 400,000 / 1024 = 390.6, shown rounded to 391.
  EXPECT_EQ(doc["message"], "Model base installed (391 KB)");
  EXPECT_EQ(doc["details"]["bytes"], 400'000);

  // A wrong digest: the installed model stays as it was, the job says why.
  model["sha256"] = std::string(64, 'f');
  // The destination already holds the model from the run above, so force is what asks for another
  // download, whose digest then cannot match. Exit code 0 is expected here too: the failure is
  // reported in the result document only.
  model["force"] = true;
  r = run("--install-whisper-model", model, env);
  ASSERT_EQ(r.code, 0) << r.err;
  doc = Json::parse(fixtures::read_text(model_result));
  EXPECT_EQ(doc["ok"], false);
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["details"]["error_code"], "download_failed");
  EXPECT_TRUE(doc["message"].get<std::string>().starts_with("model base: sha256 mismatch: expected ffff"));
  EXPECT_EQ(fs::file_size(dir / "models/ggml-base.bin"), 400'000u);
}

// Each failure through the built helper: the status document's code and
// message, and the process still ending with 0.
struct FailureCase {
  // Also used as the test's name suffix, so it must be unique in the table and consist of letters,
  // digits and underscores.
  const char* name;
  std::function<void(Json&, const fs::path&)> change;
  std::string scenario;
  std::string code;
  std::string message;  // its start
};

// GoogleTest finds this by argument-dependent lookup; without it, a parameter of this type would
// be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SpeechFailures : public SpeechEndToEnd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SpeechFailures, EndInTheStatusDocument) {
  const FailureCase& c = GetParam();
  fixtures::make_clip(dir / "in.mp4", 1);
  Json args = transcribe_args();
  // Applied to a job that is otherwise valid, and before run() writes the argument file, so the
  // row's change or scenario is what makes it fail.
  c.change(args, dir.path());
  const HelperRun r = run("--whisper-transcribe", args, {"TOLVO_FAKE_WHISPER_SCENARIO=" + c.scenario});
  ASSERT_EQ(r.code, 0) << r.err;
  const Json doc = status();
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["error_code"], c.code);
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with(c.message)) << doc["error"];
  EXPECT_FALSE(fs::exists(dir / "args.json"));
}

// The ffmpeg_failed row uses the argument file as input: it exists, so the existence check passes,
// but it is not media and ffmpeg rejects it. The output_write_failed row names the directory that
// holds the status file, which cannot be opened as a file to write. The invalid job id still gets
// a status document because status_path is given separately and does not depend on the id.
// Messages that contain temporary paths are cut before the path, as only their start is compared.
INSTANTIATE_TEST_SUITE_P(
    Codes, SpeechFailures,
    ::testing::Values(
        FailureCase{"s3_download_failed",
                    [](Json& a, const fs::path&) { a["input"] = {{"kind", "s3"}, {"bucket", "b"}, {"key", "k"}}; }, "",
                    "s3_download_failed", "S3 input not wired in helper yet (Task 12.5); use inputPath for now"},
        FailureCase{"input_not_found", [](Json& a, const fs::path& d) { a["input"]["value"] = (d / "nope.mov").string(); },
                    "", "input_not_found", "input path does not exist: "},
        FailureCase{"ffmpeg_failed", [](Json& a, const fs::path& d) { a["input"]["value"] = (d / "args.json").string(); },
                    "", "ffmpeg_failed", "ffmpeg exited exit status: 1: "},
        FailureCase{"whisper_failed", [](Json&, const fs::path&) {}, "exit:2", "whisper_failed",
                    "whisper-cli exited exit status: 2"},
        FailureCase{"output_write_failed",
                    [](Json& a, const fs::path& d) { a["outputs"][1]["path"] = (d / "jobs").string(); }, "",
                    "output_write_failed", "write \""},
        FailureCase{"invalid_job_id", [](Json& a, const fs::path&) { a["job_id"] = "../escape"; }, "",
                    "internal_error", "invalid job_id"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tolvo::helper::speech
