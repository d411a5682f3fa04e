// The transcription in its real window (WebKitGTK under Xvfb) with its own
// page: progress reaching the page, the window's Cancel reaching whisper-cli
// through the token watcher and the sentinel, and the built helper showing
// a finished job. Screenshots go to the build folder
// (tests/helper/speech/screenshots) for a person to look at.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/child_process.h"
#include "helper/src/app/app_context.h"
#include "helper/src/app/page_commands.h"
#include "helper/src/app/setup_hook.h"
#include "helper/src/speech/speech_jobs.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/webkit_shell.h"
#include "tests/helper/speech/speech_test_support.h"
#include "tests/platform/shell/first_frames.h"
#include "tests/support/media/media_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

// Runs a transcription and a model install in real windows and follows them through the page's
// text, the files they write and the pixels on the screen. The first test builds the shell inside
// this process, so it can run script in the page and turns the shell's loop with run_until. The
// other two start the built helper as a child and see only its files and the screen. Something
// holds each child while its picture is taken, a gate file or the server, and it has to be let go
// before the test waits for the exit.
extern char** environ;

namespace tolvo::helper::speech {
namespace {

using common::Json;
using platform::shell::WebKitShell;
using namespace std::chrono_literals;
// Every wait here is for a sign on the page or in a file; this is its guard.
constexpr auto kGuard = test_support::kWaitGuard;
namespace fs = std::filesystem;

const fs::path kShots = TOLVO_SCREENSHOT_DIR;

// Crops the root window with ImageMagick's import; 0, 0, 1280, 1024 becomes the geometry
// "1280x1024+0+0". The exit status counts as well as the file, since a picture from an earlier run
// may still lie in the folder.
bool screenshot(const std::string& name, int x, int y, int w, int h) {
  fs::create_directories(kShots);
  const auto file = kShots / (name + ".png");
  common::ProcessSpec spec;
  spec.argv = {"import", "-window", "root", "-crop",
               std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y),
               "+repage", file.string()};
  auto run = common::run_and_capture(spec, {.timeout = kGuard});
  return run && run->status.success() && fs::exists(file);
}

// Waits until a job window of this size, centred by the built helper, shows
// its page's logo: the sign that its page has painted.
bool job_page_painted(int width, int height) {
  // The helper is another process whose page can't be asked, so the colour is read off the screen
  // at a fixed offset from where a centred window of this size begins. A window of another size or
  // place would put its logo elsewhere, so width and height must match the real window.
  const GdkPoint at = platform::shell::testing::centred_origin(width, height);
  return test_support::wait_until([&] {
    return platform::shell::testing::logo_blue(platform::shell::testing::screen_colour(at.x + 32, at.y + 13));
  });
}

// A record with one SRT output and all its files in dir. The model's name must stay the one
// SetUp() writes, or the job finds no model there.
records::TranscribeArgs record(const fs::path& dir, const fs::path& input) {
  records::TranscribeArgs a;
  a.job_id = "w1";
  a.input = records::TranscribeInputPath{input.string()};
  a.model_path = (dir / "ggml-base.en.bin").string();
  a.whisper_cli_path = fixtures::stand_in_whisper().string();
  a.ffmpeg_path = "ffmpeg";
  a.outputs = {{records::OutputFormat::kSrt, (dir / "out.srt").string()}};
  a.status_path = (dir / "status.json").string();
  a.args_path = (dir / "args.json").string();
  return a;
}

// Members are destroyed in reverse order: the shell goes first, while the dialogs lent to
// on_setup() and the folder its job writes to still exist. Keep shell declared last.
class TranscribeWindow : public ::testing::Test {
 protected:
  // Without a display the skip returns from here at once, and gtest then leaves out the test's
  // body too.
  void SetUp() override {
    if (!WebKitShell::display_available()) GTEST_SKIP() << "no display";
    test::media::detach_stdin();
    fixtures::make_model(dir / "ggml-base.en.bin");
  }

  // Builds the context, then the shell, then its declared windows, and only then hands the record
  // to on_setup(), which sets the job going. Only the transcription runner is filled in. After
  // this the test has to keep the loop turning itself, with run_until() or evaluate().
  void start(records::TranscribeArgs args) {
    // helper_pages() is lent, not owned: the empty deleter keeps the shared_ptr from deleting it
    // when the context goes.
    auto context = app::build_app_context(std::shared_ptr<const platform::shell::PageSource>(
        &app::helper_pages(), [](const platform::shell::PageSource*) {}));
    ASSERT_TRUE(context.has_value());
    WebKitShell::Options o;
    // Records the exit code instead of ending the process, which would take the test with it. The
    // lambda holds its own reference to exits, so the list lives as long as the shell may call it,
    // and the mutex lets that call come from any thread.
    o.seams.exit = [exits = exits](int code) {
      std::lock_guard lock(exits->mu);
      exits->codes.push_back(code);
    };
    shell = std::make_unique<WebKitShell>(app::to_shell_context(*context), &app::dispatch_command, std::move(o));
    ASSERT_TRUE(shell->create_declared_windows().has_value());
    records::LaunchOptions options;
    options.whisper_transcribe = std::move(args);
    app::JobRunners runners;
    runners.transcribe = transcribe_job();
    ASSERT_TRUE(app::on_setup(*shell, std::move(options), std::move(runners), *dialogs).has_value());
  }

  // An evaluation that fails, or gives something other than a string, counts as empty text, so a
  // wait that polls this simply tries again.
  std::string page_text(const char* id) {
    auto r =
        shell->evaluate("transcribe", std::string("return document.getElementById('") + id + "').textContent;", kGuard);
    return r && r->is_string() ? r->get<std::string>() : "";
  }

  // The built helper on the test's display, with a private home and
  // temporary folder.
  common::ProcessSpec helper_spec(const std::string& option, const std::string& args_file,
                                  const std::vector<std::string>& extra_env) const {
    common::ProcessSpec spec;
    spec.argv = {TOLVO_HELPER_EXE, option, args_file};
    spec.in = common::StdStream::kNull;
    spec.out = common::StdStream::kNull;
    spec.err = common::StdStream::kNull;
    std::vector<std::string> env;
    // Copies the test's own environment, so the display and the search path carry over, but leaves
    // out HOME and TMPDIR. Adding the private ones without that would give each name two entries,
    // and which one a program reads would be uncertain. The "=" in the prefix keeps names that
    // merely begin alike.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("HOME=") && !v.starts_with("TMPDIR=")) env.emplace_back(v);
    }
    env.push_back("HOME=" + dir.path().string());
    env.push_back("TMPDIR=" + dir.path().string());
    // Appended unfiltered, so an entry here should not name a variable that is already set.
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    spec.env = std::move(env);
    return spec;
  }

  bool exited() {
    std::lock_guard lock(exits->mu);
    return !exits->codes.empty();
  }

  // Written by the shell's exit seam and read by exited(), both under the mutex.
  struct Exits {
    std::mutex mu;
    std::vector<int> codes;
  };
  std::shared_ptr<Exits> exits = std::make_shared<Exits>();
  test_support::TempDir dir;
  std::unique_ptr<platform::dialogs::Dialogs> dialogs = platform::dialogs::make_scripted_dialogs("/dev/null");
  std::unique_ptr<WebKitShell> shell;
};

TEST_F(TranscribeWindow, CancelInTheWindowStopsWhisperCli) {
  fixtures::make_wav(dir / "talk.wav", 300);
  test::media::ScopedEnv slow("TOLVO_FAKE_WHISPER_DELAY_MS", "400");
  test::media::ScopedEnv log("TOLVO_FAKE_WHISPER_LOG", (dir / "seen.json").string());
  const auto args = record(dir.path(), dir / "talk.wav");
  start(args);
  // The page follows the job into transcription.
  ASSERT_TRUE(shell->run_until(
      [&] { return page_text("stepLabel") == "Transcribing" && page_text("percentLabel") != "0%"; }, kGuard));
  EXPECT_EQ(page_text("filename"), "talk.wav");
  // Clicks the page's own button, so the whole path is covered: the page's handler, the command,
  // the token and the child.
  auto clicked = shell->evaluate("transcribe", "document.getElementById('cancelBtn').click(); return true;", kGuard);
  ASSERT_TRUE(clicked.has_value());
  ASSERT_TRUE(shell->run_until([&] { return page_text("stepLabel") == "Cancelled"; }, kGuard));
  // Once the page has drawn its end state, a picture of it.
  ASSERT_TRUE(shell
                  ->evaluate("transcribe",
                             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); "
                             "return true;",
                             kGuard)
                  .has_value());
  const auto g = *shell->geometry("transcribe");
  EXPECT_TRUE(screenshot("transcribe-cancelled", g.x, g.y, g.outer_width, g.outer_height));
  // The end of the job, not the page's "Cancelled", is the sign that the files are final, so
  // nothing on disk is read before it.
  ASSERT_TRUE(shell->run_until([&] { return exited(); }, kGuard));

  const Json doc = Json::parse(fixtures::read_text(args.status_path));
  EXPECT_EQ(doc["status"], "cancelled");
  EXPECT_EQ(doc["stage"], "transcribing");
  EXPECT_FALSE(fs::exists(args.status_path + ".cancel")) << "the job clears the sentinel it was cancelled by";
  EXPECT_FALSE(fs::exists(dir / "out.srt"));
  const Json seen = Json::parse(fixtures::read_text(dir / "seen.json"));
  // Linux keeps /proc/<pid>/status for a process that has ended but was not waited for, so its
  // absence shows that whisper-cli was reaped as well as stopped.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(seen["pid"].get<int>()) + "/status")) << "whisper-cli is gone";
}

TEST_F(TranscribeWindow, TheBuiltHelperShowsAFinishedJob) {
  fixtures::make_clip(dir / "in.mp4", 2);
  const auto args = record(dir.path(), dir / "in.mp4");
  // The same record as the JSON the helper reads from its argument file; the enum kSrt is the word
  // "srt" here.
  Json file{{"job_id", args.job_id},
            {"input", {{"kind", "path"}, {"value", (dir / "in.mp4").string()}}},
            {"model_path", args.model_path},
            {"whisper_cli_path", args.whisper_cli_path},
            {"ffmpeg_path", "ffmpeg"},
            {"outputs", {{{"format", "srt"}, {"path", (dir / "out.srt").string()}}}},
            {"status_path", args.status_path},
            {"args_path", args.args_path}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(args.args_path) << file.dump();
  // whisper-cli waits while the window, transcribing, has its picture taken.
  const fixtures::WhisperGate gate(dir.path());
  auto child = common::ChildProcess::start(helper_spec("--whisper-transcribe", args.args_path, {gate.env()}));
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(test_support::wait_until([&] {
    // Parses without exceptions: a status file that isn't there yet or isn't JSON gives a value
    // that is no object, and the wait goes on.
    const Json doc = Json::parse(fixtures::read_text(args.status_path), nullptr, false);
    return doc.is_object() && doc["stage"] == "transcribing";
  }));
  EXPECT_TRUE(job_page_painted(460, 168));
  EXPECT_TRUE(screenshot("transcribe-built-helper", 0, 0, 1280, 1024));
  // Must come before the wait below, or whisper-cli would stay at the gate and the child would not
  // end within the guard.
  gate.open();
  auto exit = common::capture_output(*child, {.timeout = kGuard});
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status.code_or_minus_one(), 0);
  const Json doc = Json::parse(fixtures::read_text(args.status_path));
  EXPECT_EQ(doc["status"], "done");
  // Fixes the first cue's start exactly but leaves its end open below ten seconds, enough for a
  // two-second clip.
  EXPECT_TRUE(fixtures::read_text(dir / "out.srt").starts_with("1\n00:00:00,000 --> 00:00:0"));
}

TEST_F(TranscribeWindow, TheBuiltHelperInstallsAModelInItsWindow) {
  fs::create_directories(dir / "served");
  std::ofstream(dir / "served/ggml-tiny.bin") << std::string(2'000'000, 't');
  const test::media::HttpsServer server(dir / "served");
  // The checksum is taken from the served file itself, so it matches what the helper downloads.
  const std::string sha = test::media::sha256sum(dir / "served/ggml-tiny.bin");
  const Json file{{"job_id", "m"},
                  {"name", "tiny"},
                  {"url", server.url("held", "ggml-tiny.bin")},
                  {"sha256", sha},
                  {"bytes", 2'000'000},
                  {"force", false},
                  {"dest_dir", (dir / "models").string()},
                  {"dest_path", (dir / "models/ggml-tiny.bin").string()},
                  {"result_path", (dir / "done.json").string()}};
  std::ofstream(dir / "args.json") << file.dump();
  auto child = common::ChildProcess::start(helper_spec("--install-whisper-model", (dir / "args.json").string(),
                                                       {"TOLVO_EXTRA_CA_FILE=" + server.ca_file().string()}));
  ASSERT_TRUE(child.has_value());
  // A picture of the window while the server holds the download under way.
  EXPECT_TRUE(test_support::wait_until([&] {
    // The helper may not have created the models folder yet. With an error_code the iterator is
    // then simply at its end, so the loop finds nothing and the wait polls again instead of
    // throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir / "models", ec)) {
      if (entry.path().filename().string().starts_with(".inflight.ggml-tiny.bin")) return true;
    }
    return false;
  }));
  EXPECT_TRUE(job_page_painted(420, 148));
  EXPECT_TRUE(screenshot("install-model-built-helper", 0, 0, 1280, 1024));
  // Lets the server finish. As with the gate, this has to happen before the wait for the exit.
  std::ofstream(dir / "served/ggml-tiny.bin.go").flush();
  auto exit = common::capture_output(*child, {.timeout = kGuard});
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->status.code_or_minus_one(), 0);
  const Json done = Json::parse(fixtures::read_text(dir / "done.json"));
  // 2'000'000 / 1'048'576 is 1.907, shown with one decimal as 1.9 MB.
  EXPECT_EQ(done["message"], "Model tiny installed (1.9 MB)");
  EXPECT_EQ(done["ok"], true);
}

}  // namespace
}  // namespace tolvo::helper::speech
