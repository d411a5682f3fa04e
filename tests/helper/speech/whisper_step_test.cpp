// The audio and transcription steps with real child processes: ffmpeg, the
// stand-in whisper-cli and small scripts where a behaviour needs exact timing.
// Each reads as the job would see it: status events, the outcome, what is
// left on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "helper/src/speech/audio_extract.h"
#include "helper/src/speech/cancel_sentinel.h"
#include "helper/src/speech/whisper_cli.h"
#include "helper/src/speech/whisper_run.h"
#include "tests/helper/speech/speech_test_support.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/temp_dir.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;
using namespace std::chrono_literals;
using test::media::ScopedEnv;
namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class WhisperStep : public ::testing::Test {
 protected:
  void SetUp() override {
    test::media::detach_stdin();  // whisper-cli inherits the helper's standard input
    fixtures::make_model(dir / "ggml-base.bin");
    auto made = JobFiles::create(dir.path(), "j1");
    ASSERT_TRUE(made.has_value());
    files = std::move(*made);
    args.job_id = "j1";
    args.whisper_cli_path = fixtures::stand_in_whisper().string();
    args.model_path = (dir / "ggml-base.bin").string();
    args.status_path = (dir / "status.json").string();
    status.job_id = "j1";
    status.context = &context.context;
  }

  StepResult<WhisperOutcome> run() { return run_whisper_cli(args, files, status); }

  // The (stage, percent) of every progress event so far.
  std::vector<std::pair<std::string, Json>> progress() const {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : app.events()) out.emplace_back(e.payload["stage"], e.payload["percent"]);
    return out;
  }

  test_support::TempDir dir;
  JobFiles files = *JobFiles::create(dir.path(), "placeholder");
  records::TranscribeArgs args;
  StatusState status;
  test::media::SnoopingApp app;
  fixtures::TestContext context{app};
};

TEST_F(WhisperStep, ReadsProgressAndHandsBackTheTranscript) {
  fixtures::make_wav(files.audio(), 65);  // three 30 s windows
  ScopedEnv log("TOLVO_FAKE_WHISPER_LOG", (dir / "seen.json").string());
  args.language = "de";
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->cancelled);
  const Json transcript = Json::parse(r->transcript_json);
  EXPECT_EQ(transcript["result"]["language"], "de");
  EXPECT_EQ(transcript["transcription"][0]["text"], " The quick brown fox jumps over the lazy dog.");
  EXPECT_FALSE(fs::exists(files.transcript_json())) << "removed once read";

  using P = std::pair<std::string, Json>;
  EXPECT_EQ(progress(), (std::vector<P>{{"transcribing", 0.0}, {"transcribing", 46.0}, {"transcribing", 92.0},
                                        {"transcribing", 100.0}}));
  EXPECT_EQ(status.progress_pct, 100.0);
  const Json seen = Json::parse(std::ifstream(dir / "seen.json"));
  auto expected = whisper_cli_argv(args, files.audio(), files.transcript_base());
  expected.erase(expected.begin());
  EXPECT_EQ(seen["argv"], Json(expected));
}

TEST_F(WhisperStep, Failures) {
  fixtures::make_wav(files.audio(), 2);
  const struct {
    const char* name;
    const char* scenario;
    std::function<void(records::TranscribeArgs&)> change;
    std::string message;
  } cases[] = {
      {"exit code", "exit:1", {}, "whisper-cli exited exit status: 1"},
      {"signal", "signal:15", {}, "whisper-cli exited signal: 15 (SIGTERM)"},
      {"no transcript", "no-json", {}, "read whisper JSON: No such file or directory (os error 2)"},
      {"bad model", "", [&](records::TranscribeArgs& a) { a.model_path = args.whisper_cli_path; },
       "whisper-cli exited exit status: 3"},
      // whisper-cli refuses an unknown language with its usage text and exit 0.
      {"empty language", "", [](records::TranscribeArgs& a) { a.language = ""; },
       "read whisper JSON: No such file or directory (os error 2)"},
      {"no program", "", [&](records::TranscribeArgs& a) { a.whisper_cli_path = (dir / "missing").string(); },
       "spawn: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv scenario("TOLVO_FAKE_WHISPER_SCENARIO", std::string(c.scenario));
    records::TranscribeArgs a = args;
    if (c.change) c.change(a);
    auto r = run_whisper_cli(a, files, status);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().error_code, "whisper_failed");
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
  }
  // A transcript that is not UTF-8 text.
  std::ofstream(files.transcript_json()) << "{\"transcription\":[{\"text\":\"\xFF\"}]}";
  write_script(dir / "keeps_json", "exit 0\n");
  args.whisper_cli_path = (dir / "keeps_json").string();
  auto bad = run();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "read whisper JSON: stream did not contain valid UTF-8");
}

TEST_F(WhisperStep, ASentinelPresentAtTheStartCancelsAtTheFirstLine) {
  // Four windows of 1 s each: a run waited for lasts 4 s, one killed at its
  // first line about 1 s; the margin holds on a busy machine.
  fixtures::make_wav(files.audio(), 95);
  ScopedEnv slow("TOLVO_FAKE_WHISPER_DELAY_MS", "1000");
  std::ofstream(cancel_sentinel_path(args.status_path)).flush();
  const auto started = std::chrono::steady_clock::now();
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms) << "killed, not waited for";
  EXPECT_TRUE(wait_until([] { return test::media::child_pids().empty(); }, 2s)) << "whisper-cli is gone";
  EXPECT_FALSE(fs::exists(files.transcript_json()));
}

TEST_F(WhisperStep, ASilentWhisperCliIsOnlyCancelledWhenItEnds) {
  fixtures::make_wav(files.audio(), 65);
  ScopedEnv hang("TOLVO_FAKE_WHISPER_SCENARIO", "hang");
  for (const bool with_sentinel : {true, false}) {
    SCOPED_TRACE(with_sentinel);
    std::error_code ec;
    fs::remove(cancel_sentinel_path(args.status_path), ec);
    std::thread outside([&] {
      // Once whisper-cli has gone quiet, the sentinel appears and someone kills it.
      ASSERT_TRUE(wait_until([&] { return app.events().size() >= 2 * (with_sentinel ? 1u : 2u); }, 10s));
      if (with_sentinel) std::ofstream(cancel_sentinel_path(args.status_path)).flush();
      std::this_thread::sleep_for(700ms);  // the poller has looked by now
      for (const pid_t pid : test::media::child_pids()) ::kill(pid, SIGKILL);
    });
    auto r = run();
    outside.join();
    if (with_sentinel) {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->cancelled);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "whisper-cli exited signal: 9 (SIGKILL)");
    }
  }
}

TEST_F(WhisperStep, ASentinelAfterTheLastLineDoesNotCancel) {
  write_script(dir / "late", "echo 'progress = 100%' >&2\nsleep 1\nprintf '{\"transcription\":[]}' > \"$7.json\"\n");
  args.whisper_cli_path = (dir / "late").string();
  app.on_event = [&](const std::string&, const Json& payload) {
    if (payload["percent"] == 100.0) std::ofstream(cancel_sentinel_path(args.status_path)).flush();
  };
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->cancelled);
  EXPECT_EQ(r->transcript_json, R"({"transcription":[]})");
}

TEST_F(WhisperStep, ALineThatIsNotUtf8EndsTheReading) {
  write_script(dir / "garbled",
               "printf 'progress = 10%%\\n\\377\\nprogress = 50%%\\n' >&2\n"
               "printf '{\"transcription\":[]}' > \"$7.json\"\n");
  args.whisper_cli_path = (dir / "garbled").string();
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(status.progress_pct, 10.0);
}

TEST_F(WhisperStep, QuietLinesWriteAHeartbeatEveryFiveSeconds) {
  write_script(dir / "chatty",
               "echo 'loading' >&2\nsleep 5.3\necho 'still here' >&2\necho 'and here' >&2\n"
               "echo 'auto-detected language: fi (p = 0.5)' >&2\n"
               "printf '{\"transcription\":[]}' > \"$7.json\"\n");
  args.whisper_cli_path = (dir / "chatty").string();
  ASSERT_TRUE(run().has_value());
  const auto events = app.events();
  ASSERT_EQ(events.size(), 3u);  // stage, one heartbeat, the language
  EXPECT_EQ(events[1].payload["language_detected"], nullptr);
  EXPECT_EQ(events[2].payload["language_detected"], "fi");
}

TEST(AudioStep, ExtractsSixteenKilohertzMono) {
  test_support::TempDir dir;
  fixtures::make_clip(dir / "in.mp4", 1);
  ASSERT_TRUE(extract_audio("ffmpeg", (dir / "in.mp4").string(), dir / "a.wav"));
  const Json probe = test::media::probe(dir / "a.wav");
  EXPECT_EQ(probe["streams"].size(), 1u);
  EXPECT_EQ(probe["streams"][0]["codec_name"], "pcm_s16le");
  EXPECT_EQ(probe["streams"][0]["sample_rate"], "16000");
  EXPECT_EQ(probe["streams"][0]["channels"], 1);
}

TEST(AudioStep, Failures) {
  test_support::TempDir dir;
  ASSERT_TRUE(dir.write("notes.txt", "not media"));
  write_script(dir / "quiet_ffmpeg", "exit 0\n");
  auto r = extract_audio("ffmpeg", (dir / "notes.txt").string(), dir / "a.wav");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("ffmpeg exited exit status: 1: ")) << r.error().message;
  EXPECT_NE(r.error().message.find("Invalid data found when processing input"), std::string::npos);

  r = extract_audio((dir / "quiet_ffmpeg").string(), (dir / "notes.txt").string(), dir / "a.wav");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "ffmpeg produced no output file");

  r = extract_audio((dir / "no_such_ffmpeg").string(), (dir / "notes.txt").string(), dir / "a.wav");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("spawn: No such file or directory")) << r.error().message;
}

TEST(AudioStep, ALongErrorKeepsItsTail) {
  const std::string err = std::string(2952, 'a') + std::string(2048, 'z');
  EXPECT_EQ(ffmpeg_stderr_preview(err), "[truncated]..." + std::string(2048, 'z'));
  EXPECT_EQ(ffmpeg_stderr_preview("short \xFF"), "short \xEF\xBF\xBD");
  // A cut inside a character moves to the next boundary.
  std::string wide = "x";
  for (int i = 0; i < 1100; ++i) wide += "\xC3\xA9";
  wide += "z";  // the last 2048 bytes start inside an "é"
  const std::string p = ffmpeg_stderr_preview(wide);
  EXPECT_TRUE(p.starts_with("[truncated]...\xC3\xA9"));
  EXPECT_EQ(p.size(), std::string("[truncated]...").size() + 2047);
}

TEST(CancelWatchers, TheTokenWatcherWritesTheSentinelOnce) {
  test_support::TempDir dir;
  const fs::path status = dir / "status.json";
  common::CancelToken token;
  auto stop = std::make_shared<StopSignal>();
  WatcherThread watcher;
  ASSERT_TRUE(watcher.start([&, stop] { watch_cancel_sentinel(status, token, stop); }, stop));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(dir / "status.json.cancel"));
  token.cancel();
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "status.json.cancel"); }, 1s));
  fs::remove(dir / "status.json.cancel");
  token.cancel();
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(fs::exists(dir / "status.json.cancel")) << "a second cancel changes nothing";

  // Stopped before any cancel: ends at once and writes nothing.
  common::CancelToken never;
  auto stop2 = std::make_shared<StopSignal>();
  WatcherThread idle;
  ASSERT_TRUE(idle.start([&, stop2] { watch_cancel_sentinel(dir / "other.json", never, stop2); }, stop2));
  const auto t0 = std::chrono::steady_clock::now();
  idle.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_FALSE(fs::exists(dir / "other.json.cancel"));
}

TEST(CancelWatchers, ThePollerSeesTheSentinelWithinHalfASecond) {
  test_support::TempDir dir;
  const fs::path sentinel = dir / "s.cancel";
  auto flags = std::make_shared<WhisperCancelFlags>();
  WatcherThread poller;
  ASSERT_TRUE(poller.start([&, flags] { watch_whisper_cancel(sentinel, flags); },
                           std::shared_ptr<StopSignal>(flags, &flags->stop)));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(flags->cancelled);
  std::ofstream(sentinel).flush();
  EXPECT_TRUE(wait_until([&] { return flags->cancelled.load(); }, 700ms));
}

}  // namespace
}  // namespace tolvo::helper::speech
