// The transcription pipeline in-process with real ffmpeg and the stand-in
// whisper-cli: the status document's story, the files it writes and removes,
// each failure code, and cancellation through the sentinel.
#include <gtest/gtest.h>

#include <thread>

#include "common/atomic_file.h"
#include "helper/src/speech/cancel_sentinel.h"
#include "helper/src/speech/speech_jobs.h"
#include "helper/src/speech/transcribe_job.h"
#include "tests/helper/speech/speech_test_support.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/temp_dir.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;
using test::media::ScopedEnv;
namespace fs = std::filesystem;

// Runs whole transcriptions on the test's own thread, with real ffmpeg and a scripted whisper-cli,
// and then judges them by what they leave: the status document, the recorded events, the outputs,
// the temporary folder and the sentinel. The fixture prepares a complete record, which each test
// changes before the run. The on_event hook lets a test act at an exact stage, for example to
// create the sentinel just then. A test has to provide the input itself, since the fixture only
// names it.
const fs::path kGolden = TOLVO_SPEECH_GOLDEN_DIR;

// The order of members matters: tmp and script are set from dir before SetUp() runs, and context
// refers to app. At the end the environment entries go before the folder they point into.
class TranscribeJob : public ::testing::Test {
 protected:
  void SetUp() override {
    test::media::detach_stdin();
    fs::create_directories(dir / "tmp");
    fixtures::make_model(dir / "ggml-base.en.bin");
    args.job_id = "job.7";  // a dot in the id: the transcript is still found
    args.input = records::TranscribeInputPath{(dir / "in.mp4").string()};
    args.model_path = (dir / "ggml-base.en.bin").string();
    args.whisper_cli_path = fixtures::stand_in_whisper().string();
    args.ffmpeg_path = "ffmpeg";
    // Neither this folder nor the one of the outputs is created here; the job has to make both.
    args.status_path = (dir / "jobs/status.json").string();
    args.args_path = (dir / "args.json").string();
    // The job removes its argument file at the end only when args_path still names this same file;
    // TheInputIsOnlyRead changes args_path to show that.
    args.argument_file = args.args_path;
    // Tests refer to these by position: AWholeRun pairs them with its golden files, and the
    // failure table changes the second and third.
    args.outputs = {{records::OutputFormat::kText, (dir / "out/t.txt").string()},
                    {records::OutputFormat::kJson, (dir / "out/t.json").string()},
                    {records::OutputFormat::kSrt, (dir / "out/t.srt").string()},
                    {records::OutputFormat::kVtt, (dir / "out/t.vtt").string()}};
    // The record is passed in memory, so the content doesn't matter, only whether the file is gone
    // afterwards.
    std::ofstream(args.args_path) << "{}";
  }

  // The clip is encoded once for the whole suite, and each test works on a copy, so a run that
  // damaged its input could not affect the next test.
  static void SetUpTestSuite() {
    clip_dir = new test_support::TempDir();
    fixtures::make_clip(*clip_dir / "in.mp4", 4);
  }
  static void TearDownTestSuite() { delete clip_dir; }
  // copy_file throws when the target exists, so call this once per test.
  void use_clip() { fs::copy_file(*clip_dir / "in.mp4", dir / "in.mp4"); }

  Json status() const { return Json::parse(fixtures::read_text(args.status_path)); }
  // Stage and percentage of each progress event, in the order they were sent. The percentages are
  // the event's clamped ones, so the -1 of an unknown progress shows as 0.
  std::vector<std::pair<std::string, Json>> progress() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : app.events()) {
      if (e.event == "upload:progress") out.emplace_back(e.payload["stage"], e.payload["percent"]);
    }
    return out;
  }
  // The private folders still in the temporary folder.
  std::size_t temp_folders() const {
    // Counts whatever lies directly in the folder, so a stray file would be noticed as well as a
    // folder.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "tmp")) ++n;
    return n;
  }

  static inline test_support::TempDir* clip_dir = nullptr;
  test_support::TempDir dir;
  ScopedEnv tmp{"TMPDIR", (dir / "tmp").string()};
  ScopedEnv script{"TOLVO_FAKE_WHISPER_SCRIPT", (kGolden / "script.json").string()};
  records::TranscribeArgs args;
  test::media::SnoopingApp app;
  fixtures::TestContext context{app};
};

TEST_F(TranscribeJob, AWholeRun) {
  use_clip();
  // A Cancel after whisper-cli has ended changes nothing, and the job clears it.
  app.on_event = [&](const std::string&, const Json& payload) {
    // The sentinel is created again at every "finalizing" event, the last one at 100 included, so
    // the job must clear it after its final event for the check below to hold.
    if (payload["stage"] == "finalizing") std::ofstream(cancel_sentinel_path(args.status_path)).flush();
  };
  run_transcribe(args, &context.context);

  using P = std::pair<std::string, Json>;
  // The vectors must match in full, so an extra, missing or repeated event fails. The percentage
  // falls back from 100 to 95 when transcribing gives way to finalizing: 100 there is
  // whisper-cli's own progress, not the job's.
  EXPECT_EQ(progress(), (std::vector<P>{{"starting", 0.0},
                                        {"extracting_audio", 0.0},
                                        {"transcribing", 0.0},
                                        {"transcribing", 100.0},
                                        {"finalizing", 95.0},
                                        {"finalizing", 95.0},
                                        {"finalizing", 100.0}}));
  const Json doc = status();
  EXPECT_EQ(doc["status"], "done");
  EXPECT_EQ(doc["stage"], "finalizing");
  EXPECT_EQ(doc["progress_pct"], 100.0);
  EXPECT_EQ(doc["language_detected"], "en");
  EXPECT_EQ(doc["duration_s"], 3.9);
  EXPECT_EQ(doc["error"], nullptr);
  EXPECT_EQ(doc["error_code"], nullptr);
  EXPECT_EQ(doc["job_id"], "job.7");
  ASSERT_EQ(doc["outputs"].size(), 4u);
  // In the same order as the outputs of SetUp().
  const char* golden[] = {"transcript.txt", "transcript.json", "transcript.srt", "transcript.vtt"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(golden[i]);
    EXPECT_EQ(fixtures::read_text(args.outputs[i].path), fixtures::read_text(kGolden / golden[i]));
    // The size in the document must be that of the finished file, byte for byte the golden one.
    EXPECT_EQ(doc["outputs"][i]["bytes"], fs::file_size(kGolden / golden[i]));
  }
  EXPECT_FALSE(fs::exists(args.args_path));
  EXPECT_FALSE(fs::exists(cancel_sentinel_path(args.status_path)));
  EXPECT_TRUE(fs::exists(dir / "in.mp4")) << "the user's input is never removed";
  EXPECT_EQ(temp_folders(), 0u) << "audio and transcript gone with their folder";
  // "upload:done" is the event sent in place of a status that could not be written, as in the last
  // test; a run whose status was written must not send it.
  for (const auto& e : app.events()) EXPECT_NE(e.event, "upload:done") << "the guard stays quiet";
}

TEST_F(TranscribeJob, AVideoLogLooksAtThePictureFirst) {
  use_clip();
  args.outputs = {{records::OutputFormat::kSrt, (dir / "out/t.srt").string()},
                  {records::OutputFormat::kVideoLogJson, (dir / "out/log.json").string()}};
  // Has to go with the kVideoLogJson output above; the defaults are enough.
  args.video_log = records::VideoLogConfig{};  // "auto": black frames and scene changes
  run_transcribe(args, &context.context);
  using P = std::pair<std::string, Json>;
  const auto events = progress();
  // Stops the test here if there are fewer events, as end() - 4 below would otherwise point before
  // the first one.
  ASSERT_GE(events.size(), 4u);
  // Only the end of the story is fixed here; AWholeRun covers the events before it. The analysis
  // takes up at the 95 where finalizing stood, and the final 100 belongs to it.
  EXPECT_EQ(std::vector<P>(events.end() - 4, events.end()),
            (std::vector<P>{{"finalizing", 95.0}, {"analyzing_video", 95.0}, {"analyzing_video", 95.0},
                            {"analyzing_video", 100.0}}));
  const Json doc = status();
  EXPECT_EQ(doc["status"], "done");
  EXPECT_EQ(doc["stage"], "analyzing_video");
  EXPECT_EQ(doc["outputs"][0]["format"], "srt");
  EXPECT_EQ(doc["outputs"][1]["format"], "video_log_json");
  const Json log = Json::parse(fixtures::read_text(dir / "out/log.json"));
  // The log names the input by its file name alone, without the folder.
  EXPECT_EQ(log["media"]["source"], "in.mp4") << log.dump();
}

TEST_F(TranscribeJob, EachFailureEndsTheStatus) {
  use_clip();
  // Kept to compare with the file after each row: no failure may touch the input.
  const std::string clip = fixtures::read_text(dir / "in.mp4");
  fs::create_directories(dir / "a_folder");
  ASSERT_TRUE(dir.write("notes.txt", "not media"));
  // The longest id whose transcript name the temporary folder still takes.
  const std::size_t longest_id = common::max_name_length(dir / "tmp") - std::string("tolvo_whisper_out_.json").size();
  // Writes part of the audio (its 12th argument), then fails.
  ASSERT_TRUE(dir.write("partial-ffmpeg", "#!/bin/sh\necho partial > \"${12}\"\necho boom >&2\nexit 1\n"));
  // Without the right to execute, the script could not be started, and its row would show a spawn
  // error instead of a failed ffmpeg.
  fs::permissions(dir / "partial-ffmpeg", fs::perms::owner_all);
  // The rows follow the pipeline, and stage is where the job stood when it failed. A missing
  // transcript is still "transcribing" while a malformed one is "finalizing", because the file is
  // read before the stage changes and parsed after it. The id limit depends on the file system:
  // with names of 255 bytes, the 18 of the prefix and the 5 of ".json" leave 232, so an id of 233
  // is refused.
  const struct {
    const char* name;
    std::function<void(records::TranscribeArgs&)> change;
    const char* scenario;
    std::string code, message;  // message: its start
    std::string stage;
    // Only the row with the partial audio leaves a folder; the other failures clear theirs or end
    // before making one.
    std::size_t folders_left;  // the audio of a failed extraction stays
    // A sentinel created at this stage stays: only a job that ran whisper-cli
    // to its end (or was cancelled) removes it.
    const char* sentinel_at;
  } cases[] = {
      {"s3 input",
       [](records::TranscribeArgs& a) {
         // An S3 input is refused while "downloading", so neither ffmpeg nor whisper-cli is
         // started.
         a.input = records::TranscribeInputS3{"b", "k.mov", "eu", std::nullopt};
       },
       "", "s3_download_failed", "S3 input not wired in helper yet (Task 12.5); use inputPath for now", "downloading",
       0, "starting"},
      {"missing input",
       [&](records::TranscribeArgs& a) { a.input = records::TranscribeInputPath{(dir / "gone.mov").string()}; }, "",
       "input_not_found", "input path does not exist: " + (dir / "gone.mov").string(), "starting", 0, "starting"},
      {"invalid job id", [](records::TranscribeArgs& a) { a.job_id = "../../etc/x"; }, "", "internal_error",
       "invalid job_id", "starting", 0, "starting"},
      {"job id too long", [&](records::TranscribeArgs& a) { a.job_id = std::string(longest_id + 1, 'j'); }, "",
       "internal_error", "invalid job_id: longer than " + std::to_string(longest_id) + " bytes", "starting", 0,
       "starting"},
      {"a folder as input",
       [&](records::TranscribeArgs& a) { a.input = records::TranscribeInputPath{(dir / "a_folder").string()}; }, "",
       "input_not_found", "input path is not a regular file: " + (dir / "a_folder").string(), "starting", 0,
       "starting"},
      {"an output that is the input",
       [&](records::TranscribeArgs& a) { a.outputs[1].path = (dir / "a_folder/../in.mp4").string(); }, "",
       "output_write_failed",
       "output " + (dir / "a_folder/../in.mp4").string() + " is the same file as input " + (dir / "in.mp4").string(),
       "starting", 0, "starting"},
      {"not media",
       [&](records::TranscribeArgs& a) { a.input = records::TranscribeInputPath{(dir / "notes.txt").string()}; }, "",
       "ffmpeg_failed", "ffmpeg exited exit status: 1: ", "extracting_audio", 0, "extracting_audio"},
      {"no ffmpeg", [&](records::TranscribeArgs& a) { a.ffmpeg_path = (dir / "no-ffmpeg").string(); }, "",
       "ffmpeg_failed", "spawn: No such file or directory (os error 2)", "extracting_audio", 0, "extracting_audio"},
      {"partial audio", [&](records::TranscribeArgs& a) { a.ffmpeg_path = (dir / "partial-ffmpeg").string(); }, "",
       "ffmpeg_failed", "ffmpeg exited exit status: 1: boom\n", "extracting_audio", 1, "extracting_audio"},
      {"whisper exit", {}, "exit:4", "whisper_failed", "whisper-cli exited exit status: 4", "transcribing", 0, nullptr},
      {"whisper signal",
       {},
       "signal:6",
       "whisper_failed",
       "whisper-cli exited signal: 6 (SIGABRT)",
       "transcribing",
       0,
       nullptr},
      {"no transcript",
       {},
       "no-json",
       "whisper_failed",
       "read whisper JSON: No such file or directory (os error 2)",
       "transcribing",
       0,
       nullptr},
      {"bad transcript",
       {},
       "invalid-json",
       "whisper_failed",
       "parse whisper JSON: json: ",
       "finalizing",
       0,
       "finalizing"},
      {"output blocked", [&](records::TranscribeArgs& a) { a.outputs[2].path = (dir / "a_folder").string(); }, "",
       "output_write_failed", "write \"" + (dir / "a_folder").string() + "\": Is a directory (os error 21)",
       "finalizing", 0, "finalizing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes a copy, so its change doesn't carry over to the next.
    records::TranscribeArgs a = args;
    if (c.change) c.change(a);
    // The run before has removed the argument file, so each row needs a new one for its check.
    std::ofstream(a.args_path) << "{}";
    std::error_code ec;
    // The row before may have left its sentinel, as the table expects. It would cancel this job as
    // soon as whisper-cli starts.
    fs::remove(cancel_sentinel_path(a.status_path), ec);
    // Clears the folder kept by the row with the partial audio, so that temp_folders() counts this
    // row's alone.
    fs::remove_all(dir / "tmp");
    fs::create_directories(dir / "tmp");
    ScopedEnv scenario("TOLVO_FAKE_WHISPER_SCENARIO", std::string(c.scenario));
    app.on_event = [&](const std::string&, const Json& payload) {
      // Rows with a null stage create no sentinel. The whisper rows that fail while transcribing
      // need that, since a sentinel there would turn their error into a cancellation.
      if (c.sentinel_at != nullptr && payload["stage"] == c.sentinel_at) {
        std::ofstream(cancel_sentinel_path(a.status_path)).flush();
      }
    };
    run_transcribe(a, &context.context);
    const Json doc = status();
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(doc["error_code"], c.code);
    // Compares the start only, because what follows may be ffmpeg's or the JSON parser's own
    // wording.
    EXPECT_TRUE(doc["error"].get<std::string>().starts_with(c.message)) << doc["error"];
    EXPECT_EQ(doc["stage"], c.stage);
    EXPECT_FALSE(fs::exists(a.args_path));
    EXPECT_EQ(temp_folders(), c.folders_left);
    // A failed job leaves the sentinel where it is, even one created while finalizing; AWholeRun,
    // which succeeds, clears it.
    EXPECT_EQ(fs::exists(cancel_sentinel_path(a.status_path)), c.sentinel_at != nullptr);
    EXPECT_EQ(fixtures::read_text(dir / "in.mp4"), clip);
  }
}

// The input is read, never written or deleted, whatever the other paths of
// the record name, and an input that is no file is refused before ffmpeg.
TEST_F(TranscribeJob, TheInputIsOnlyRead) {
  use_clip();
  const std::string clip = fixtures::read_text(dir / "in.mp4");
  {
    SCOPED_TRACE("\"args_path\" names the input");
    records::TranscribeArgs a = args;
    // The job removes the file args_path names, so here it would delete the user's video if it
    // didn't check first that this is its argument file.
    a.args_path = (dir / "in.mp4").string();
    run_transcribe(a, &context.context);
    EXPECT_EQ(status()["status"], "done");
    EXPECT_EQ(fixtures::read_text(dir / "in.mp4"), clip);
    EXPECT_TRUE(fs::exists(args.args_path)) << "nor the argument file, which args_path did not name";
  }
  {
    SCOPED_TRACE("the status path is the input: nothing is written, the page is told why");
    records::TranscribeArgs a = args;
    // A link has another path than the input but leads to the same file, so comparing the names
    // would not be enough: the check has to follow the link.
    fs::create_symlink(dir / "in.mp4", dir / "status-link.json");
    a.status_path = (dir / "status-link.json").string();
    // An application of its own, so that back() and exit_code() speak of this run alone.
    test::media::SnoopingApp frame_app;
    fixtures::TestContext frame(frame_app);
    // Goes through the whole mode, not just the pipeline, because the closing event and the exit
    // code belong to it.
    run_transcribe_mode(a, frame.context);
    EXPECT_EQ(fixtures::read_text(dir / "in.mp4"), clip);
    ASSERT_FALSE(frame_app.events().empty());
    EXPECT_EQ(frame_app.events().back().event, "upload:done");
    // With no status document to write to, this event is the only place the reason can appear.
    EXPECT_EQ(
        frame_app.events().back().payload,
        (Json{{"message", "status_path " + a.status_path + " is the same file as input " + (dir / "in.mp4").string()},
              {"ok", false},
              {"status", "error"}}));
    // A failed job still exits with 0; the failure is told in the event, not in the code.
    EXPECT_EQ(frame_app.exit_code(), 0);
    EXPECT_FALSE(fs::exists(args.args_path)) << "the job ended: its argument file goes";
  }
  {
    SCOPED_TRACE("a FIFO as input");
    // The run before has removed the file, so it is made again.
    std::ofstream(args.args_path) << "{}";
    const test::media::Fifo fifo(dir / "live.mp4");
    records::TranscribeArgs a = args;
    a.input = records::TranscribeInputPath{fifo.str()};
    // Opening a FIFO to read waits for a writer, which could hold the job for good. It has to be
    // refused by its kind, before anything opens it.
    test::media::run_releasing(fifo, [&] { run_transcribe(a, &context.context); });
    EXPECT_EQ(status()["error_code"], "input_not_found");
    EXPECT_EQ(status()["error"], "input path is not a regular file: " + fifo.str());
  }
}

TEST_F(TranscribeJob, CancelledThroughTheSentinel) {
  fixtures::make_wav(dir / "in.wav", 95);  // any media; audio alone is quick to make
  args.input = records::TranscribeInputPath{(dir / "in.wav").string()};
  ScopedEnv slow("TOLVO_FAKE_WHISPER_DELAY_MS", "400");
  // Created by the plug-in while the audio is being extracted: the job is
  // cancelled at whisper-cli's first line.
  app.on_event = [&](const std::string&, const Json& payload) {
    // Nothing acts on the sentinel during the extraction, so the audio is finished first and the
    // status ends at "transcribing", not "extracting_audio".
    if (payload["stage"] == "extracting_audio") std::ofstream(cancel_sentinel_path(args.status_path)).flush();
  };
  run_transcribe(args, &context.context);
  const Json doc = status();
  EXPECT_EQ(doc["status"], "cancelled");
  EXPECT_EQ(doc["stage"], "transcribing");
  // A cancellation is not an error: both error fields stay null and only the status tells of it.
  EXPECT_EQ(doc["error"], nullptr);
  EXPECT_EQ(doc["error_code"], nullptr);
  EXPECT_EQ(doc["outputs"], Json::array());
  EXPECT_FALSE(fs::exists(cancel_sentinel_path(args.status_path)));
  EXPECT_FALSE(fs::exists(args.args_path));
  // A cancelled job clears its private folder, unlike the failed extraction in the table above.
  EXPECT_EQ(temp_folders(), 0u);
  EXPECT_FALSE(fs::exists(args.outputs[0].path));
}

TEST_F(TranscribeJob, AStatusThatCannotBeWrittenGetsTheGuardsEvent) {
  use_clip();
  // With a regular file in the folder's place, each write of the status fails. Those failures are
  // not reported as they happen, so the job carries on.
  ASSERT_TRUE(dir.write("blocker", "a file where a folder should be"));
  args.status_path = (dir / "blocker/status.json").string();
  run_transcribe(args, &context.context);
  const auto events = app.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "upload:done");
  // The guard has no details to pass on, so the message is the bare error code and there is no
  // "status" field, unlike the event of a refused status path.
  EXPECT_EQ(events.back().payload, (Json{{"message", "internal_error"}, {"ok", false}}));
  // The job itself ran to its end: its progress events went out.
  EXPECT_EQ(events[events.size() - 2].payload["percent"], 100.0);
}

}  // namespace
}  // namespace tolvo::helper::speech
