// The helper's windows for real (WebKitGTK under Xvfb) with its own pages: each
// job window at its exact size with its page and its logo word inside its box,
// showing its page's background from its first frame, Cancel reaching the
// worker's token, the diagnostics page receiving its twenty probes, and the
// built helper started the way the plug-in starts it (a display it cannot open
// included). One screenshot per window goes to the build folder
// (tests/helper/app/screenshots) for a person to see.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <thread>

#include "common/child_process.h"
#include "helper/src/app/app_context.h"
#include "helper/src/app/page_commands.h"
#include "helper/src/app/setup_hook.h"
#include "helper/src/app/window_state.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/webkit_shell.h"
#include "tests/helper/app/app_test_support.h"
#include "tests/platform/shell/first_frames.h"
#include "tests/support/waiting.h"

namespace tolvo::helper::app {
namespace {

using records::LaunchOptions;
using records::S3CopyArgs;
using records::S3CopyUpload;
using records::S3UploadArgs;
using records::TranscribeArgs;
using records::TranscribeInputPath;

using common::CancelToken;
using common::Json;
using platform::shell::WebKitShell;
using namespace std::chrono_literals;
// Every wait here is for a sign on the page or the screen; this is its guard.
constexpr auto kGuard = test_support::kWaitGuard;

const std::filesystem::path kShots = TOLVO_SCREENSHOT_DIR;

// Saves the window's rectangle of the screen; true when the file was written.
bool screenshot(const std::string& name, int x, int y, int w, int h) {
  std::filesystem::create_directories(kShots);
  const auto file = kShots / (name + ".png");
  std::filesystem::remove(file);
  common::ProcessSpec spec;
  spec.argv = {"import",
               "-window",
               "root",
               "-crop",
               std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y),
               "+repage",
               file.string()};
  auto run = common::run_and_capture(spec, {.timeout = kGuard});
  return run && run->status.success() && std::filesystem::exists(file);
}

class HelperWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WebKitShell::display_available()) GTEST_SKIP() << "no display";
  }

  void start(LaunchOptions options, JobRunners runners = {}) {
    auto context = build_app_context(
        std::shared_ptr<const platform::shell::PageSource>(&helper_pages(), [](const platform::shell::PageSource*) {}));
    ASSERT_TRUE(context.has_value());
    WebKitShell::Options o;
    // Jobs end through this seam from their own threads, possibly after the
    // shell has gone: the record outlives both.
    o.seams.exit = [exits = exits](int code) {
      std::lock_guard lock(exits->mu);
      exits->codes.push_back(code);
    };
    shell = std::make_unique<WebKitShell>(to_shell_context(*context), &dispatch_command, std::move(o));
    ASSERT_TRUE(shell->create_declared_windows().has_value());
    ASSERT_TRUE(on_setup(*shell, std::move(options), std::move(runners), *dialogs).has_value());
  }

  // Waits until the page has run its start-up script far enough to be used.
  bool page_ready(const char* label) {
    return shell->run_until(
        [&] {
          auto r = shell->evaluate(label, "return document.readyState === 'complete' && location.protocol;", kGuard);
          return r && *r == "tolvo:";
        },
        kGuard);
  }

  Json eval(const char* label, const char* body) {
    auto r = shell->evaluate(label, body, kGuard);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : Json();
  }

  // Returns once the page has drawn a frame of what it shows now, so that a
  // screenshot holds it however slowly the machine paints.
  void let_paint(const char* label) {
    eval(label, "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
  }

  // A worker that waits for cancellation, then ends like a cancelled job.
  JobRunners waiting_runners() {
    JobRunners r;
    auto wait = [this](jobs::JobContext& context, const char* done) {
      {
        std::lock_guard lock(mu);
        started = true;
      }
      const bool cancelled = context.token().wait_for(kGuard);
      worker_cancelled = cancelled;
      jobs::finish_job(
          context,
          {done,
           Json{{"details", {{"message", "cancelled"}}}, {"message", cancelled ? "cancelled" : "late"}, {"ok", false}},
           {}});
    };
    r.upload.run = [wait](S3UploadArgs, jobs::JobContext& c) { wait(c, "upload:done"); };
    r.copy.run = [wait](S3CopyArgs, jobs::JobContext& c) { wait(c, "copy:done"); };
    r.transcribe.run = [wait](TranscribeArgs, jobs::JobContext& c) { wait(c, "upload:done"); };
    return r;
  }

  struct Exits {
    std::mutex mu;
    std::vector<int> codes;
  };

  std::mutex mu;
  bool started = false;
  std::atomic<bool> worker_cancelled{false};
  std::shared_ptr<Exits> exits = std::make_shared<Exits>();
  std::unique_ptr<platform::dialogs::Dialogs> dialogs = platform::dialogs::make_scripted_dialogs("/dev/null");
  std::unique_ptr<WebKitShell> shell;
};

TEST_F(HelperWindows, EachWindowOpensCentredAtItsSizeWithItsPage) {
  struct Case {
    const char* name;
    std::function<void(LaunchOptions&)> fill;
    const char* label;
    const char* page;
    int width, height;
    bool decorated;
  };
  const Case cases[] = {
      {"upload",
       [](LaunchOptions& o) {
         S3UploadArgs r;
         r.filename = "clip.mov";
         r.file_size = 1 << 20;
         o.s3_upload = r;
       },
       "upload", "progress.html", 420, 148, false},
      {"copy",
       [](LaunchOptions& o) {
         S3CopyArgs r;
         r.ops = {S3CopyUpload{}, S3CopyUpload{}};
         o.s3_copy = r;
       },
       "copy", "copy-progress.html", 420, 240, false},
      {"transcribe",
       [](LaunchOptions& o) {
         TranscribeArgs r;
         r.input = TranscribeInputPath{"/rec/interview.wav"};
         r.model_path = "/m/ggml-base.en.bin";
         o.whisper_transcribe = r;
       },
       "transcribe", "transcribe-progress.html", 460, 168, false},
      {"diag", [](LaunchOptions& o) { o.diag_target = "127.0.0.1"; }, "diag", "diag.html", 520, 465, false},
      {"preferences", [](LaunchOptions&) {}, "main", "index.html", 520, 580, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;
    c.fill(options);
    start(std::move(options), waiting_runners());
    ASSERT_TRUE(page_ready(c.label));
    ASSERT_TRUE(shell->run_until(
        [&] {
          auto g = shell->geometry(c.label);
          return g && g->inner_width == c.width && g->inner_height == c.height;
        },
        kGuard));
    const auto g = *shell->geometry(c.label);
    EXPECT_TRUE(g.visible);
    EXPECT_FALSE(g.resizable);
    EXPECT_EQ(g.decorated, c.decorated);
    EXPECT_EQ(shell->current_url(c.label), std::string("tolvo://localhost/") + c.page);
    EXPECT_EQ(eval(c.label, "return [innerWidth, innerHeight];"), (Json{c.width, c.height}));
    EXPECT_EQ(g.x, g.area_x + (g.area_width - g.outer_width) / 2);
    EXPECT_EQ(g.y, g.area_y + (g.area_height - g.outer_height) / 2);
    if (std::string(c.label) != "main") {
      EXPECT_FALSE(shell->geometry("main")->visible);
      EXPECT_EQ(eval(c.label, "return document.querySelector('header').hasAttribute('data-tolvo-drag-region');"), true);
    }
    // The logo word inside its box with the faces WebKitGTK finds here.
    const Json logo = eval(c.label, R"JS(
      const box = document.querySelector('.logo');
      const range = document.createRange();
      range.selectNodeContents(box);
      const t = range.getBoundingClientRect(), b = box.getBoundingClientRect();
      return {fits: t.left >= b.left && t.right <= b.right && t.top >= b.top && t.bottom <= b.bottom,
              text: t.width, box: b.width};)JS");
    EXPECT_EQ(logo.value("fits", false), true) << logo.dump();
    let_paint(c.label);
    EXPECT_TRUE(screenshot(std::string("window-") + c.label, g.x, g.y, g.outer_width, g.outer_height));
    {
      // Workers still waiting see a token nobody cancels; end them with the shell.
      auto cancel = shell->state().get<UploadCancel>();
      if (cancel) CancelToken(cancel->token).cancel();
    }
    shell.reset();
  }
}

TEST_F(HelperWindows, EachJobWindowShowsItsPageBackgroundUntilThePageHasPainted) {
  struct Case {
    const char* label;
    std::function<void(LaunchOptions&)> fill;
    int probe_x, probe_y;  // a spot of the page's bare background
    int logo_x, logo_y;    // inside the logo box, clear of its word
    const char* background;
  };
  const Case cases[] = {
      {"upload", [](LaunchOptions& o) { o.s3_upload = S3UploadArgs{}; }, 5, 143, 32, 13, "#f5f5f7"},
      {"copy", [](LaunchOptions& o) { o.s3_copy = S3CopyArgs{}; }, 5, 235, 32, 13, "#f5f5f7"},
      {"transcribe",
       [](LaunchOptions& o) {
         TranscribeArgs r;
         r.input = TranscribeInputPath{"/rec/interview.wav"};
         o.whisper_transcribe = r;
       },
       5, 163, 32, 13, "#f5f5f7"},
      {"diag", [](LaunchOptions& o) { o.diag_target = "127.0.0.1"; }, 5, 100, 40, 19, "#ececec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LaunchOptions options;
    c.fill(options);
    start(std::move(options), waiting_runners());
    const auto seen = platform::shell::testing::watch_first_frames(
        *shell, c.label, c.probe_x, c.probe_y,
        [&](int x, int y) {
          return platform::shell::testing::logo_blue(
              platform::shell::testing::screen_colour(x + c.logo_x, y + c.logo_y));
        },
        kGuard);
    EXPECT_TRUE(seen.painted);
    EXPECT_EQ(seen.colours, std::vector<std::string>{c.background});  // never the toolkit's grey or white
    auto cancel = shell->state().get<UploadCancel>();
    if (cancel) CancelToken(cancel->token).cancel();
    shell.reset();
  }
}

TEST_F(HelperWindows, ProgressReachesThePageAndCancelReachesTheWorker) {
  LaunchOptions options;
  S3UploadArgs rec;
  rec.filename = "clip.mov";
  rec.file_size = 1000;
  options.s3_upload = rec;
  start(std::move(options), waiting_runners());
  ASSERT_TRUE(page_ready("upload"));
  // The page registers its listeners before it asks for its state.
  ASSERT_TRUE(shell->run_until(
      [&] {
        auto r = shell->evaluate("upload", "return document.body.innerText.includes('clip.mov');", kGuard);
        return r && *r == true;
      },
      kGuard));
  shell->handle()->emit("upload:progress", Json{{"bytes_sent", 500}, {"percent", 50.0}, {"total", 1000}});
  ASSERT_TRUE(shell->run_until(
      [&] {
        auto r = shell->evaluate("upload", "return document.querySelector('.fill').style.width;", kGuard);
        return r && *r == "50%";
      },
      kGuard));

  eval("upload", "document.querySelector('.cancel-btn').click(); return true;");
  ASSERT_TRUE(shell->run_until([&] { return worker_cancelled.load(); }, kGuard));
  ASSERT_TRUE(shell->run_until(
      [&] {
        auto r = shell->evaluate("upload", "return document.body.innerText.includes('Cancelled');", kGuard);
        return r && *r == true;
      },
      kGuard));
  let_paint("upload");
  auto g = *shell->geometry("upload");
  EXPECT_TRUE(screenshot("window-upload-cancelled", g.x, g.y, g.outer_width, g.outer_height));
}

TEST_F(HelperWindows, TheDiagnosticsPageReceivesTwentyProbes) {
  LaunchOptions options;
  options.diag_target = "127.0.0.1";
  start(std::move(options));
  ASSERT_TRUE(page_ready("diag"));
  std::string seen;
  const auto run_ends = [&] {
    return shell->run_until(
        [&] {
          auto r = shell->evaluate("diag",
                                   "return document.getElementById('statSuccess').textContent + ' ' + "
                                   "(document.getElementById('btnRerun').hidden ? 'running' : 'done');",
                                   kGuard);
          if (r && r->is_string()) seen = r->get<std::string>();
          return seen.ends_with(" done");
        },
        // Twenty probes take about 14 s; a loaded machine stretches every probe.
        120s);
  };
  // The first run starts with the window and waits a fixed 800 ms for the
  // page's listeners, so a page that loads slower than that on a busy machine
  // misses the first probes; the run must still end on the page.
  ASSERT_TRUE(run_ends()) << "page shows: " << seen;
  // A rerun starts from the page, whose listeners are in place: every probe of
  // loopback arrives and succeeds.
  eval("diag", "document.getElementById('btnRerun').click(); return true;");
  ASSERT_TRUE(run_ends()) << "page shows: " << seen;
  EXPECT_EQ(seen, "20 / 20 done");
  let_paint("diag");
  auto g = *shell->geometry("diag");
  EXPECT_TRUE(screenshot("window-diag-done", g.x, g.y, g.outer_width, g.outer_height));
  std::lock_guard lock(exits->mu);
  EXPECT_TRUE(exits->codes.empty());  // the diagnostics never end the process themselves
}

// ---- The built helper ------------------------------------------------------

class HelperProcess : public ::testing::Test {
 protected:
  common::ProcessSpec spec(std::vector<std::string> args, bool display = true) {
    common::ProcessSpec s;
    s.argv = {TOLVO_HELPER_EXE};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    std::vector<std::string> env{"HOME=" + home.path().string(), "PATH=" + std::string(std::getenv("PATH")),
                                 "TMPDIR=" + home.path().string()};
    for (const char* keep : {"XAUTHORITY", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    if (display && std::getenv("DISPLAY") != nullptr) env.push_back(std::string("DISPLAY=") + std::getenv("DISPLAY"));
    s.env = env;
    return s;
  }

  // A transcription whose input is missing: it fails at once and ends the process itself.
  std::filesystem::path missing_input_args() {
    const auto args = home.path() / "args.json";
    testing::write_text(args, common::dump_compact(Json{
                                  {"args_path", args.string()},
                                  {"ffmpeg_path", "ffmpeg"},
                                  {"input", {{"kind", "path"}, {"value", "/rec/interview.wav"}}},
                                  {"job_id", "j1"},
                                  {"model_path", "/m/ggml-base.en.bin"},
                                  {"outputs", Json::array()},
                                  {"status_path", status().string()},
                                  {"whisper_cli_path", "whisper-cli"},
                              }));
    return args;
  }
  std::filesystem::path status() const { return home.path() / "status.json"; }

  testing::TempDir home;
};

TEST_F(HelperProcess, WithoutADisplayThePreferencesCannotOpen) {
  auto run = common::run_and_capture(spec({}, /*display=*/false), {.timeout = kGuard});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code_or_minus_one(), 101);
  EXPECT_NE(run->err.find("error starting Tolvo: no display to show window main on"), std::string::npos) << run->err;
}

TEST_F(HelperProcess, WithoutArgumentsThePreferencesWindowShows) {
  if (!WebKitShell::display_available()) GTEST_SKIP() << "no display";
  auto child = common::ChildProcess::start(spec({}));
  ASSERT_TRUE(child.has_value());
  // The preferences page (background #ececec) appears centred on the black
  // screen. Its window is white until the page has painted: that is the sign
  // waited for, however long a busy machine takes.
  GdkRectangle area{0, 0, 0, 0};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  std::string pixel;
  EXPECT_TRUE(test_support::wait_until([&] {
    pixel = platform::shell::testing::screen_colour(area.width / 2, area.height / 2 + 200);
    return pixel == "#ececec";
  })) << "last seen: "
      << pixel;
  EXPECT_TRUE(screenshot("helper-preferences", (area.width - 520) / 2 - 20, (area.height - 580) / 2 - 40, 560, 660));
  child->kill(SIGTERM);
  (void)child->wait();
}

TEST_F(HelperProcess, ATranscriptionThatCannotStartEndsThroughItsWindow) {
  if (!WebKitShell::display_available()) GTEST_SKIP() << "no display";
  const auto args = missing_input_args();
  const auto started = std::chrono::steady_clock::now();
  auto run = common::run_and_capture(spec({"--whisper-transcribe", args.string()}), {.timeout = kGuard});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code_or_minus_one(), 0) << run->err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4s);  // first wait, then the failure wait
  const Json doc = *common::parse_json(testing::read_text(status()));
  EXPECT_EQ(doc["status"], "error");
  EXPECT_EQ(doc["error_code"], "input_not_found");
  EXPECT_EQ(doc["error"], "input path does not exist: /rec/interview.wav");
  EXPECT_FALSE(std::filesystem::exists(args)) << "the job removes its argument file";
}

TEST_F(HelperProcess, ANamedDisplayThatCannotBeOpenedIsReportedAndTheJobStillRuns) {
  auto s = spec({"--whisper-transcribe", missing_input_args().string()}, /*display=*/false);
  s.env->push_back("DISPLAY=:59317");  // no such server: nothing listens there
  auto run = common::run_and_capture(s, {.timeout = test_support::kWaitGuard});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status.code_or_minus_one(), 0) << run->err;
  EXPECT_EQ(run->err, "the display (DISPLAY=:59317) could not be opened; running without a window\n");
  const Json doc = *common::parse_json(testing::read_text(status()));
  EXPECT_EQ(doc["error_code"], "input_not_found") << "the job ran without its window";
}

}  // namespace
}  // namespace tolvo::helper::app
