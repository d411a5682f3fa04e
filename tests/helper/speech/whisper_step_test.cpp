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
#include "tests/support/waiting.h"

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

using test_support::ChildReaper;
using test_support::wait_until;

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
       "spawn: No such file or directory (os error 2)"},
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
  // Four windows: a run that went on would report the later three and write
  // its transcript; one killed at its first line reports none of them.
  fixtures::make_wav(files.audio(), 95);
  ScopedEnv slow("TOLVO_FAKE_WHISPER_DELAY_MS", "1000");
  std::ofstream(cancel_sentinel_path(args.status_path)).flush();
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->cancelled);
  using P = std::pair<std::string, Json>;
  EXPECT_EQ(progress(), (std::vector<P>{{"transcribing", 0.0}})) << "no line after the first was read";
  EXPECT_TRUE(test::media::child_pids().empty()) << "whisper-cli was killed and reaped";
  EXPECT_FALSE(fs::exists(files.transcript_json()));
}

TEST_F(WhisperStep, ASilentWhisperCliIsOnlyCancelledWhenItEnds) {
  fixtures::make_wav(files.audio(), 65);
  ScopedEnv hang("TOLVO_FAKE_WHISPER_SCENARIO", "hang");
  for (const bool with_sentinel : {true, false}) {
    SCOPED_TRACE(with_sentinel);
    std::error_code ec;
    fs::remove(cancel_sentinel_path(args.status_path), ec);
    const auto spared = test::media::child_pids();
    std::thread outside([&] {
      // Whatever happens here, whisper-cli ends with this thread: run() waits for it.
      ChildReaper reaper(spared);
      // Once whisper-cli has gone quiet, the sentinel appears and someone kills it.
      ASSERT_TRUE(wait_until([&] { return app.events().size() >= 2 * (with_sentinel ? 1u : 2u); }));
      if (with_sentinel) std::ofstream(cancel_sentinel_path(args.status_path)).flush();
      // A chance for the poller to look; whether it did or not, a silent
      // whisper-cli is only seen as cancelled once it ends.
      std::this_thread::sleep_for(700ms);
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
  std::vector<std::chrono::steady_clock::time_point> at;  // of each event, on the job's thread
  app.on_event = [&](const std::string&, const Json&) { at.push_back(std::chrono::steady_clock::now()); };
  ASSERT_TRUE(run().has_value());
  const auto events = app.events();
  // The stage, then heartbeats, then the language. The quiet lines after the
  // 5.3 s pause write one heartbeat; no heartbeat follows the write before it
  // by less than 5 s, however slowly the lines come.
  ASSERT_GE(events.size(), 3u);
  ASSERT_EQ(at.size(), events.size());
  EXPECT_EQ(events.back().payload["language_detected"], "fi");
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].payload["language_detected"], nullptr);
    EXPECT_GE(at[i] - at[i - 1], 5s);
  }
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
  EXPECT_TRUE(r.error().message.starts_with("spawn: No such file or directory (os error 2)")) << r.error().message;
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
  std::this_thread::sleep_for(300ms);  // a few looks at the token
  EXPECT_FALSE(fs::exists(dir / "status.json.cancel"));
  token.cancel();
  EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "status.json.cancel"); }));
  fs::remove(dir / "status.json.cancel");
  token.cancel();
  watcher.stop_and_join();  // it ended when it wrote; joined, it can write no more
  EXPECT_FALSE(fs::exists(dir / "status.json.cancel")) << "a second cancel changes nothing";

  // Stopped before any cancel: ends and writes nothing.
  common::CancelToken never;
  auto stop2 = std::make_shared<StopSignal>();
  WatcherThread idle;
  ASSERT_TRUE(idle.start([&, stop2] { watch_cancel_sentinel(dir / "other.json", never, stop2); }, stop2));
  idle.stop_and_join();
  EXPECT_FALSE(fs::exists(dir / "other.json.cancel"));
}

// The sentinel's name is a place others can reach: whatever stands there (a
// link to a user's file, a dangling link) is never followed, never truncated,
// and already counts as a cancel for the poller and the job.
TEST(CancelWatchers, TheSentinelNeverFollowsALink) {
  test_support::TempDir dir;
  const std::string precious(32, 'p');
  ASSERT_TRUE(dir.write("user/precious.txt", precious));
  const struct {
    const char* name;
    fs::path target;
  } cases[] = {{"link to a file", dir / "user/precious.txt"}, {"dangling link", dir / "user/made-here.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path status = dir / (std::string(c.name) + ".json");
    const fs::path sentinel = cancel_sentinel_path(status);
    fs::create_symlink(c.target, sentinel);

    auto flags = std::make_shared<WhisperCancelFlags>();
    WatcherThread poller;
    ASSERT_TRUE(poller.start([&, flags] { watch_whisper_cancel(sentinel, flags); },
                             std::shared_ptr<StopSignal>(flags, &flags->stop)));
    EXPECT_TRUE(wait_until([&] { return flags->cancelled.load(); })) << "the link itself is the sentinel";
    poller.stop_and_join();
    EXPECT_TRUE(cancel_sentinel_exists(sentinel));

    common::CancelToken token;
    token.cancel();
    watch_cancel_sentinel(status, token, std::make_shared<StopSignal>());
    EXPECT_TRUE(fs::is_symlink(sentinel));
    EXPECT_EQ(fs::read_symlink(sentinel), c.target);
  }
  EXPECT_EQ(fixtures::read_text(dir / "user/precious.txt"), precious);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "user/made-here.txt"))) << "nothing created through the link";
}

TEST(CancelWatchers, ThePollerSeesTheSentinel) {
  test_support::TempDir dir;
  const fs::path sentinel = dir / "s.cancel";
  auto flags = std::make_shared<WhisperCancelFlags>();
  WatcherThread poller;
  ASSERT_TRUE(poller.start([&, flags] { watch_whisper_cancel(sentinel, flags); },
                           std::shared_ptr<StopSignal>(flags, &flags->stop)));
  std::this_thread::sleep_for(200ms);  // a first look
  EXPECT_FALSE(flags->cancelled);
  std::ofstream(sentinel).flush();
  EXPECT_TRUE(wait_until([&] { return flags->cancelled.load(); }));

  // Stopped, it ends without a sentinel.
  auto idle_flags = std::make_shared<WhisperCancelFlags>();
  WatcherThread idle;
  ASSERT_TRUE(idle.start([&, idle_flags] { watch_whisper_cancel(dir / "none.cancel", idle_flags); },
                         std::shared_ptr<StopSignal>(idle_flags, &idle_flags->stop)));
  idle.stop_and_join();
  EXPECT_FALSE(idle_flags->cancelled);
}

}  // namespace
}  // namespace tolvo::helper::speech
