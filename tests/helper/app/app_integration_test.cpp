// The start-up hook, the page commands, the diagnostics and the preferences
// against the headless shell, with real child processes (ping to 127.0.0.1,
// stand-in openers) and real property-list files read back with plistlib.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "helper/src/app/app_context.h"
#include "helper/src/app/diagnostics.h"
#include "helper/src/app/page_commands.h"
#include "helper/src/app/preferences.h"
#include "helper/src/app/setup_hook.h"
#include "helper/src/app/window_state.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/headless_shell.h"
#include "platform/shell/recording_app.h"
#include "tests/helper/app/app_test_support.h"
#include "tests/support/waiting.h"

namespace tolvo::helper::app {
namespace {

using records::AdvancedTranscodeArgs;
using records::InstallArgs;
using records::InstallFfmpegToolsArgs;
using records::InstallModelArgs;
using records::LaunchOptions;
using records::S3CloneArgs;
using records::S3CloneServer;
using records::S3CopyArgs;
using records::S3CopyDownload;
using records::S3CopyUpload;
using records::S3DownloadArgs;
using records::S3UploadArgs;
using records::TranscodeArgs;
using records::TranscribeArgs;
using records::TranscribeInputPath;

using common::CancelToken;
using common::Json;
using platform::shell::HeadlessShell;
using test_support::kWaitGuard;
using testing::ScopedEnv;
using testing::TempDir;

// ---- A headless application with the helper's own context --------------------

struct Recorder {
  // Guards the fields below. A runner can still be at work while the test thread calls into the
  // application, so writers take this lock, and the tests wait on `cv` before they look at what a
  // job left behind.
  std::mutex mu;
  std::condition_variable cv;
  // The pauses asked for through the sleep seam, in order. None of them is really slept, so the
  // tests can check pauses of whole seconds without taking that long.
  std::vector<std::chrono::milliseconds> sleeps;
  // The first exit code asked for, unset until then. The process itself goes on, which makes this
  // the usual sign for a test that a job has run to its end.
  std::optional<int> exit_code;
  std::vector<std::string> calls;  // runner name and the record's subject
  // A copy of the token from the latest `note` that carried one, kept so that a test can still ask
  // about cancellation once the job has returned.
  std::optional<CancelToken> token;

  // `done` is evaluated with `mu` held, so it may read the fields directly but must not call
  // `note` or lock `mu` itself, which would deadlock. False means the time ran out with the
  // condition still unmet.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitGuard) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, done);
  }
  // Stores the call and its token under one lock, so a waiter that sees the call sees the token
  // too. A call without a token leaves the earlier one in place. The waiters are woken after the
  // lock is released, so they need not block on it again.
  void note(std::string call, std::optional<CancelToken> t = std::nullopt) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(call));
      if (t) token = *t;
    }
    cv.notify_all();
  }
};

// A test builds one, calls `start` with the launch options, and then acts as a page through `call`
// and looks at windows, events and `rec`. The member order matters: `rec` exists before the
// constructor body hands it to the seams, and `shell`, declared last, is destroyed first, while
// the recorder and the dialogs are still there.
class App {
 public:
  explicit App(HeadlessShell::Options extra = {}) {
    // The page source belongs to `helper_pages()`, not to this pointer, so the deleter does
    // nothing. A default deleter would try to free an object that was never handed over.
    auto context = build_app_context(
        std::shared_ptr<const platform::shell::PageSource>(&helper_pages(), [](const platform::shell::PageSource*) {}));
    EXPECT_TRUE(context.has_value());
    // These settings are written over whatever the caller passed. Other options, such as
    // `refuse_windows` and `can_show`, go through to the shell as given.
    extra.record_emits = true;
    // Records the pause and returns at once. It does not wake `cv`, so a test should wait on the
    // calls or the exit code and read the pauses afterwards. The lambda holds its own share of the
    // recorder, so a late call from a worker still finds it alive.
    extra.seams.sleep = [r = rec](std::chrono::milliseconds d) {
      std::lock_guard lock(r->mu);
      r->sleeps.push_back(d);
    };
    // Stands in for ending the process: it keeps the first code, ignores later ones and wakes the
    // waiting test. Unlike a real exit it returns to its caller.
    extra.seams.exit = [r = rec](int code) {
      {
        std::lock_guard lock(r->mu);
        if (!r->exit_code) r->exit_code = code;
      }
      r->cv.notify_all();
    };
    shell = std::make_unique<HeadlessShell>(to_shell_context(*context), &dispatch_command, std::move(extra));
  }

  // The declared windows have to exist before the hook runs, since the hook shows or hides "main".
  // A failure there is returned without running the hook. With the default `runners` no job kind
  // is available, which is enough for the preferences and the diagnostics.
  common::Status start(LaunchOptions options, JobRunners runners = {}) {
    if (auto st = shell->create_declared_windows(); !st) return st;
    return on_setup(*shell, std::move(options), std::move(runners), *dialogs);
  }

  // Folds the three outcomes of a command into one JSON value that can be compared directly: the
  // text "<no answer>" when the command never replies, an object with "rejected" when it fails,
  // and otherwise the plain answer. A command that answers with nothing gives null, which equals
  // `Json()`.
  Json call(std::string_view window, std::string_view cmd, Json args = Json::object()) {
    auto r = shell->invoke(window, cmd, std::move(args));
    if (!r) return "<no answer>";
    if (!r->has_value()) return Json{{"rejected", r->error().message}};
    return **r;
  }

  // Filters the recorded events by name and keeps their order, so a test can count one kind of
  // event without minding the others.
  std::vector<platform::shell::QueuedEvent> emitted(const std::string& name) const {
    std::vector<platform::shell::QueuedEvent> out;
    for (auto& e : shell->emitted()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  // `on_setup` is given this object by reference, so it is held here for the life of the
  // application and not made inside `start`.
  std::unique_ptr<platform::dialogs::Dialogs> dialogs = platform::dialogs::make_scripted_dialogs("/dev/null");
  std::unique_ptr<HeadlessShell> shell;
};

// Stand-in jobs: each notes its call and the token it was given, and ends
// the way a job does.
JobRunners recording_runners(std::shared_ptr<Recorder> rec) {
  JobRunners r;
  // The note comes before the ending, because the tests wait for the exit code and then read the
  // call and the token. Every kind ends with the same "upload:done" event here, so tests using
  // these runners can check the call but not the kind's own event name.
  auto note_and_finish = [rec](std::string call, jobs::JobContext& context) {
    rec->note(std::move(call), context.token());
    jobs::finish_job(context, {"upload:done", Json{{"ok", true}}, {}});
  };
  // Each runner copies the helper lambda, and with it a share of the recorder, so the runners stay
  // valid after this function returns and on whichever thread they run.
  r.upload.run = [=](S3UploadArgs a, jobs::JobContext& c) { note_and_finish("upload " + a.filename, c); };
  r.download.run = [=](S3DownloadArgs a, jobs::JobContext& c) { note_and_finish("download " + a.filename, c); };
  // Copy and clone records have no single file name to tell them apart, so the number of
  // operations is noted instead: two operations give "copy 2".
  r.copy.run = [=](S3CopyArgs a, jobs::JobContext& c) { note_and_finish("copy " + std::to_string(a.ops.size()), c); };
  r.clone.run = [=](S3CloneArgs a, jobs::JobContext& c) {
    note_and_finish("clone " + std::to_string(a.ops.size()), c);
  };
  r.transcode.run = [=](TranscodeArgs a, jobs::JobContext& c) { note_and_finish("transcode " + a.job_id, c); };
  r.transcode_advanced.run = [=](AdvancedTranscodeArgs a, jobs::JobContext& c) {
    note_and_finish("advanced " + a.job_id, c);
  };
  r.ffmpeg_tools.run = [=](InstallFfmpegToolsArgs a, jobs::JobContext& c) { note_and_finish("ffmpeg " + a.mode, c); };
  r.whisper_tools.run = [=](InstallArgs a, jobs::JobContext& c) { note_and_finish("whisper-tools " + a.job_id, c); };
  r.whisper_model.run = [=](InstallModelArgs a, jobs::JobContext& c) { note_and_finish("whisper-model " + a.name, c); };
  r.transcribe.run = [=](TranscribeArgs a, jobs::JobContext& c) { note_and_finish("transcribe " + a.job_id, c); };
  return r;
}

// ---- Start-up hook ---------------------------------------------------------

struct ModeCase {
  const char* name;
  // Sets just the one job field that the case is about. Everything else keeps its default, so the
  // window and its texts can come from nowhere but that record.
  std::function<void(LaunchOptions&)> fill;
  const char* label;
  const char* page;
  const char* title;
  int width, height;
  Json info;  // get_upload_info without started_at_ms
  // The text `recording_runners` notes for this job, which shows both that the right runner was
  // chosen and that it received the filled record.
  const char* call;
  bool cancellable;  // whether the window's Cancel reaches the job's token
};

std::vector<ModeCase> mode_cases() {
  const auto info = [](const char* file, std::uint64_t size, const char* label, const char* model = "") {
    // The answer of `get_upload_info` always has these four keys. Only the transcription case
    // names a model, so the others expect an empty text there and not a missing key.
    return Json{{"file_size", size}, {"filename", file}, {"model", model}, {"operation_label", label}};
  };
  return {
      {"upload",
       [](LaunchOptions& o) {
         {
           S3UploadArgs r;
           r.filename = "a.mov";
           r.file_size = 42;
           o.s3_upload = r;
         }
       },
       "upload", "progress.html", "Uploading a.mov", 420, 148, info("a.mov", 42, "Uploading"), "upload a.mov", true},
      {"download",
       [](LaunchOptions& o) {
         {
           S3DownloadArgs r;
           r.filename = "b.mov";
           r.expected_size = 7;
           o.s3_download = r;
         }
       },
       "upload", "progress.html", "Downloading b.mov", 420, 148, info("b.mov", 7, "Downloading"), "download b.mov",
       true},
      {"transcode",
       [](LaunchOptions& o) {
         {
           TranscodeArgs r;
           r.job_id = "t1";
           // Only the last part of the path is expected to show: "/o/clip.mov" becomes "clip.mov"
           // in both the title and the file name.
           r.output_path = "/o/clip.mov";
           o.transcode = r;
         }
       },
       "upload", "progress.html", "Transcoding clip.mov", 420, 148, info("clip.mov", 0, "Transcoding"), "transcode t1",
       true},
      {"advanced",
       [](LaunchOptions& o) {
         {
           AdvancedTranscodeArgs r;
           r.job_id = "a1";
           o.transcode_advanced = r;
         }
         // With more than one output there is no single name to show, so the count takes its
         // place: two entries give "2 outputs".
         o.transcode_advanced->outputs = {{"/o/x.mp4", {}}, {"/o/y.mp4", {}}};
       },
       "upload", "progress.html", "Transcoding 2 outputs", 420, 148, info("2 outputs", 0, "Transcoding"), "advanced a1",
       true},
      {"ffmpeg tools",
       [](LaunchOptions& o) {
         {
           InstallFfmpegToolsArgs r;
           r.mode = "brew";
           o.ffmpeg_tools = r;
         }
       },
       "upload", "progress.html", "Installing FFmpeg Tools", 420, 148,
       info("FFmpeg / FFprobe / FFplay", 0, "Installing"), "ffmpeg brew", true},
      {"whisper tools",
       [](LaunchOptions& o) {
         {
           InstallArgs r;
           r.job_id = "w1";
           o.whisper_tools = r;
         }
       },
       "upload", "progress.html", "Installing Whisper Tools", 420, 148, info("whisper-cli", 0, "Installing"),
       "whisper-tools w1", false},
      {"whisper model",
       [](LaunchOptions& o) {
         {
           InstallModelArgs r;
           r.name = "base.en";
           r.bytes = 99;
           o.whisper_model = r;
         }
       },
       "upload", "progress.html", "Downloading Whisper Model: base.en", 420, 148,
       info("Whisper model: base.en", 99, "Downloading"), "whisper-model base.en", false},
      {"transcribe",
       [](LaunchOptions& o) {
         {
           TranscribeArgs r;
           r.job_id = "r1";
           // The input is shown by its file name, "interview.wav". The model is shown without its
           // folder, "ggml-" and ".bin", so "/m/ggml-base.en.bin" is expected as "base.en".
           r.input = TranscribeInputPath{"/rec/interview.wav"};
           r.model_path = "/m/ggml-base.en.bin";
           o.whisper_transcribe = r;
         }
       },
       "transcribe", "transcribe-progress.html", "Transcribing interview.wav", 460, 168,
       info("interview.wav", 0, "Transcribing", "base.en"), "transcribe r1", true},
      {"clone",
       [](LaunchOptions& o) {
         {
           S3CloneArgs r;
           r.total_expected_bytes = 5;
           // Deleting the sources turns the copy into a move in the page's texts. Together with
           // the single operation added below this gives "Moving 1 file".
           r.delete_sources = true;
           o.s3_clone = r;
         }
         o.s3_clone->ops.push_back(S3CloneServer{});
       },
       "copy", "copy-progress.html", "Moving 1 file", 420, 240, info("", 5, "Moving 1 file"), "clone 1", true},
      {"copy",
       [](LaunchOptions& o) {
         {
           S3CopyArgs r;
           r.total_expected_bytes = 9;
           o.s3_copy = r;
         }
         // Two operations and no deletion give the plain "Copying files". In contrast to the clone
         // case, no count is part of the text.
         o.s3_copy->ops = {S3CopyUpload{}, S3CopyDownload{}};
       },
       "copy", "copy-progress.html", "Copying files", 420, 240, info("", 9, "Copying files"), "copy 2", true},
  };
}

TEST(SetupHook, EachJobOpensItsWindowRegistersItsStateAndStartsItsWorker) {
  for (const auto& c : mode_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh application for each case, since windows, registered state and the recorded exit
    // code would otherwise carry over and let the next wait succeed too early.
    App app;
    LaunchOptions options;
    c.fill(options);
    // The start time cannot be predicted, so the clock is read on both sides of the start and the
    // reported time has to lie between the two readings. Only the transcription reports one, the
    // other jobs leave it at zero.
    const auto before = common::now_unix_ms();
    ASSERT_TRUE(app.start(std::move(options), recording_runners(app.rec)).has_value());
    const auto after = common::now_unix_ms();

    EXPECT_EQ(app.shell->window_labels(), (std::vector<std::string>{"main", c.label}));
    EXPECT_FALSE(app.shell->window("main")->visible);  // the preferences stay hidden in job modes
    auto w = app.shell->window(c.label);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->spec.page, c.page);
    EXPECT_EQ(w->spec.title, c.title);
    EXPECT_EQ(w->spec.width, c.width);
    EXPECT_EQ(w->spec.height, c.height);
    EXPECT_FALSE(w->spec.resizable);
    EXPECT_FALSE(w->spec.decorations);
    EXPECT_FALSE(w->spec.closable);
    EXPECT_TRUE(w->visible);
    EXPECT_EQ(w->center_requests, 1);

    Json info = app.call(c.label, "get_upload_info");
    const auto started = info.at("started_at_ms").get<std::uint64_t>();
    // With the one varying field taken out, the rest can be compared as a whole, which also
    // catches unexpected extra keys.
    info.erase("started_at_ms");
    EXPECT_EQ(info, c.info);
    if (std::string(c.label) == "transcribe") {
      EXPECT_GE(started, common::saturate_u64(before));
      EXPECT_LE(started, common::saturate_u64(after));
    } else {
      EXPECT_EQ(started, 0u);
    }
    // The target is registered in job modes too, with empty texts, so the command answers and does
    // not fail.
    EXPECT_EQ(app.call("main", "get_diag_target"), (Json{{"host", ""}, {"wan_ip", ""}}));

    ASSERT_TRUE(app.rec->wait_for([&] { return app.rec->exit_code.has_value(); }));
    EXPECT_EQ(app.rec->calls, (std::vector<std::string>{c.call}));
    // The whisper installs hold a token of their own: Cancel changes nothing for them.
    EXPECT_EQ(app.call(c.label, "cancel_upload"), Json());
    // The job is over by now, but the recorded copy shares its state with the token the job was
    // given. A cancel sent this late is therefore still visible, and shows whether the window's
    // command is wired to that token.
    ASSERT_TRUE(app.rec->token.has_value());
    EXPECT_EQ(app.rec->token->is_cancelled(), c.cancellable);
  }
}

// Each case sets two fields, with the one that should lose assigned first. As they are separate
// fields, the order of assignment has no effect and the choice is made by the hook alone.
TEST(SetupHook, TakesTheFirstJobInItsOrder) {
  struct Case {
    const char* name;
    std::function<void(LaunchOptions&)> fill;
    const char* call;
  };
  const Case cases[] = {
      {"upload before copy",
       [](LaunchOptions& o) {
         o.s3_copy = S3CopyArgs{};
         {
           S3UploadArgs r;
           r.filename = "u";
           o.s3_upload = r;
         }
       },
       "upload u"},
      {"transcription before clone",
       [](LaunchOptions& o) {
         o.s3_clone = S3CloneArgs{};
         {
           TranscribeArgs r;
           r.job_id = "t";
           o.whisper_transcribe = r;
         }
       },
       "transcribe t"},
      {"a job before diagnostics",
       [](LaunchOptions& o) {
         o.diag_target = "127.0.0.1";
         o.wan_ip = "203.0.113.9";
         {
           S3DownloadArgs r;
           r.filename = "d";
           o.s3_download = r;
         }
       },
       "download d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    LaunchOptions options;
    c.fill(options);
    ASSERT_TRUE(app.start(std::move(options), recording_runners(app.rec)).has_value());
    ASSERT_TRUE(app.rec->wait_for([&] { return app.rec->exit_code.has_value(); }));
    EXPECT_EQ(app.rec->calls, (std::vector<std::string>{c.call}));
    // Exactly "main" and the winner's window: the job that was passed over gets no window and, as
    // the single recorded call shows, no worker.
    EXPECT_EQ(app.shell->window_labels().size(), 2u);
    EXPECT_EQ(app.call("main", "get_diag_target"), (Json{{"host", ""}, {"wan_ip", ""}}));
  }
}

TEST(SetupHook, WithoutAJobShowsThePreferencesCentred) {
  App app;
  ASSERT_TRUE(app.start(LaunchOptions{}).has_value());
  EXPECT_EQ(app.shell->window_labels(), (std::vector<std::string>{"main"}));
  auto main = app.shell->window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->center_requests, 1);
  // With no job, the query still answers with defaults. The label "Uploading" is one of them and
  // does not mean that an upload is running.
  EXPECT_EQ(
      app.call("main", "get_upload_info"),
      (Json{
          {"file_size", 0}, {"filename", ""}, {"model", ""}, {"operation_label", "Uploading"}, {"started_at_ms", 0}}));
  EXPECT_EQ(app.call("main", "cancel_upload"), Json());  // nobody holds the token: nothing happens
  // close_prefs closes the calling window; the last window gone ends the loop.
  EXPECT_EQ(app.call("main", "close_prefs"), Json());
  EXPECT_TRUE(app.shell->window_labels().empty());
  EXPECT_EQ(app.shell->run(), 0);
}

TEST(SetupHook, FailuresToBuildOrShowStopTheStart) {
  {
    HeadlessShell::Options refuse;
    // Only the job's window is refused. "main" is still created, so the start gets past the
    // declared windows and fails inside the hook.
    refuse.refuse_windows = {"copy"};
    App app(std::move(refuse));
    LaunchOptions options;
    options.s3_copy = S3CopyArgs{};
    auto st = app.start(std::move(options), recording_runners(app.rec));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "window copy could not be created");
    // That a worker never starts cannot be waited for, so the test allows a short time in which a
    // wrongly started one would have left its call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(app.rec->calls.empty());                                                    // no worker
    EXPECT_EQ(app.call("main", "get_upload_info").at("operation_label"), "Copying files");  // state stays
  }
  {
    HeadlessShell::Options no_display;
    // The windows can be created here but not shown, so this failure comes from showing the
    // preferences and not from building them.
    no_display.can_show = false;
    App app(std::move(no_display));
    auto st = app.start(LaunchOptions{});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "no display to show window main on");
  }
}

// A job that does not end by itself ends through its kind's failure ending,
// or the frame's internal failure document for a kind the build lacks; either
// way after the page wait, with the failure linger and exit code 0.
TEST(SetupHook, AJobThatCannotRunFailsThroughItsDoneEvent) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(LaunchOptions&, const std::string&)> fill;
    std::function<void(JobRunners&)> build;  // the kinds this "build" has
    const char* event;
    // Expected twice: as the payload of the done event and as the content of the result file, so
    // the page and the program reading the file are told the same.
    Json document;
  };
  const Case cases[] = {
      {"transcription missing: its status document",
       [](LaunchOptions& o, const std::string& p) {
         TranscribeArgs r;
         r.status_path = p;
         o.whisper_transcribe = r;
       },
       [](JobRunners&) {},
       "upload:done",
       {{"error_code", "internal_error"},
        {"message", "transcription is not available in this build"},
        {"ok", false},
        {"status", "error"}}},
      {"copy missing: the copy window's event",
       [](LaunchOptions& o, const std::string& p) {
         S3CopyArgs r;
         r.result_path = p;
         o.s3_copy = r;
       },
       [](JobRunners&) {},
       "copy:done",
       {{"error_code", "internal_error"},
        {"message", "copy is not available in this build"},
        {"ok", false},
        {"status", "error"}}},
      {"a runner that throws: its kind's own document",
       [](LaunchOptions& o, const std::string& p) {
         InstallModelArgs r;
         r.name = "base.en";
         r.result_path = p;
         o.whisper_model = r;
       },
       [](JobRunners& r) {
         // The exception must not leave the worker. Its text reaches the failure function below
         // with the kind's own prefix in front: "disk full" becomes "whisper model install failed:
         // disk full".
         r.whisper_model.run = [](InstallModelArgs, jobs::JobContext&) { throw std::runtime_error("disk full"); };
         // The ending is built from the record as well as the message, which is how the model's
         // name and the result path are still known after the runner has thrown.
         r.whisper_model.failure = [](const InstallModelArgs& a, const std::string& message) {
           const Json doc{{"message", message}, {"model", a.name}, {"ok", false}};
           return jobs::result_ending("upload:done", doc, a.result_path);
         };
       },
       "upload:done",
       {{"message", "whisper model install failed: disk full"}, {"model", "base.en"}, {"ok", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    LaunchOptions options;
    const auto result = dir.path() / "result.json";
    // All cases share one result path, so the file of the previous case is removed first.
    // Otherwise a job that wrote nothing could pass on an old document.
    std::filesystem::remove(result);
    c.fill(options, result.string());
    JobRunners runners;
    c.build(runners);
    ASSERT_TRUE(app.start(std::move(options), std::move(runners)).has_value());  // the window opens all the same
    ASSERT_TRUE(app.rec->wait_for([&] { return app.rec->exit_code.has_value(); }));
    EXPECT_EQ(*app.rec->exit_code, 0);
    // The first pause of 1000 ms is the wait for the page, and the 3000 ms are the time the
    // failure stays on screen. Both come through the recorded seam, so neither slows the test.
    EXPECT_EQ(app.rec->sleeps, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                                       std::chrono::milliseconds(3000)}));
    auto done = app.emitted(c.event);
    // Exactly one done event: a failure must not be announced both by the runner's frame and by
    // the kind's own ending.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*common::parse_json(done.front().payload), c.document);
    EXPECT_EQ(*common::parse_json(testing::read_text(result)), c.document);
  }
}

TEST(SetupHook, CancelReachesTheWorkersToken) {
  App app;
  JobRunners runners;
  auto rec = app.rec;
  runners.upload.run = [rec](S3UploadArgs, jobs::JobContext& context) {
    // Noted before the wait starts, so the test knows the worker is running and cancels a job in
    // progress, not one that has yet to begin.
    rec->note("upload", context.token());
    // Blocks until the token is cancelled or the guard time is over. The result goes into the
    // message, so a cancel that does not arrive shows up as "timeout" and not as a hanging test.
    const bool cancelled = context.token().wait_for(kWaitGuard);
    jobs::finish_job(context,
                     {"upload:done", Json{{"message", cancelled ? "cancelled" : "timeout"}, {"ok", false}}, {}});
  };
  LaunchOptions options;
  options.s3_upload = S3UploadArgs{};
  ASSERT_TRUE(app.start(std::move(options), std::move(runners)).has_value());
  ASSERT_TRUE(app.rec->wait_for([&] { return !app.rec->calls.empty(); }));
  EXPECT_EQ(app.call("upload", "cancel_upload"), Json());
  EXPECT_EQ(app.call("upload", "cancel_upload"), Json());  // twice is once
  ASSERT_TRUE(app.rec->wait_for([&] { return app.rec->exit_code.has_value(); }));
  EXPECT_EQ(*common::parse_json(app.emitted("upload:done").at(0).payload),
            (Json{{"message", "cancelled"}, {"ok", false}}));
}

// ---- Page commands ---------------------------------------------------------

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app.start(LaunchOptions{}).has_value());
    // The stores do not create this folder themselves, so the fixture has to. The cache folder is
    // left out on purpose: until a test makes it, the usage reads as zero.
    std::filesystem::create_directories(home.path() / "Library" / "Preferences");
  }
  std::filesystem::path plist() const { return home.path() / "Library/Preferences/com.tolvo.plugin.plist"; }
  std::filesystem::path cache() const { return home.path() / "Library/Caches/fm_tolvo_plugin"; }

  TempDir home;
  // Declared after `home`, whose path it reads, and before `app`, so that the application is built
  // with HOME already pointing to the temporary folder and the real user's preferences are never
  // touched.
  ScopedEnv home_env{"HOME", home.path().string()};
  App app;
};

TEST_F(Commands, NamesMatchWholeAndExactly) {
  // Near misses in case, trailing blank, prefix and suffix, and the empty name. The refusal quotes
  // the name unchanged, so the empty one gives two blanks in a row.
  for (const char* name : {"Quit_app", "quit_app ", "quit", "get_upload_info2", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app.call("main", name), (Json{{"rejected", std::string("Command ") + name + " not found"}}));
  }
  EXPECT_FALSE(app.rec->exit_code.has_value());
  // Quitting asks for the exit and sends no reply, which `call` reports as "<no answer>". The
  // check before this line shows that none of the near misses had quit already.
  EXPECT_EQ(app.call("main", "quit_app"), "<no answer>");
  EXPECT_EQ(app.rec->exit_code, 0);
}

TEST_F(Commands, BuildInfo) {
  const Json info = app.call("main", "get_app_build_info");
  EXPECT_EQ(info.at("version"), "0.3.15");
  EXPECT_EQ(info.at("version"), app.call("main", "app|version"));  // the shell's own query agrees
  EXPECT_EQ(info.at("build_id").get<std::string>().size(), 16u);
}

TEST_F(Commands, CacheLimitStoresDecimalMegabytesAndKeepsOtherKeys) {
  // The keys are deliberately not in alphabetical order, so a store that sorted them or moved the
  // changed key to the end would be noticed below.
  ASSERT_TRUE(testing::plistlib_write(
      plist(), "binary", "[('Zeta', 'z'), ('MaxCacheSizeBytes', 7), ('Alpha', True), ('PerfLogEnabled', 'true')]"));
  // An integer limit and a text switch are not the stored forms: they read as unset.
  EXPECT_EQ(app.call("main", "get_cache_settings"),
            (Json{{"max_mb", 0}, {"perf_log_enabled", false}, {"unlimited", true}, {"used_bytes", 0}, {"used_mb", 0}}));
  struct Case {
    std::uint64_t mb;
    std::uint64_t bytes;
    std::uint64_t max_mb;
  };
  // A megabyte is 1000000 bytes, and 0 means no limit. 18446744073709 is the largest count whose
  // product still fits in 64 bits. One more would overflow, so the highest 64-bit value is stored,
  // and dividing that by 1000000 reads back as 18446744073709 again.
  const Case cases[] = {
      {500, 500000000, 500},
      {0, 0, 0},
      {18446744073709, 18446744073709000000ull, 18446744073709},
      {18446744073710, 18446744073709551615ull, 18446744073709},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb);
    EXPECT_EQ(app.call("main", "set_cache_limit", {{"mb", c.mb}}), (Json{{"max_bytes", c.bytes}, {"ok", true}}));
    const Json stored = testing::plistlib_read(plist());
    // Same keys in the same places; the limit now a decimal string.
    EXPECT_EQ(stored, (Json{Json::array({"Zeta", "str", "z"}),
                            Json::array({"MaxCacheSizeBytes", "str", std::to_string(c.bytes)}),
                            Json::array({"Alpha", "bool", true}), Json::array({"PerfLogEnabled", "str", "true"})}));
    const Json settings = app.call("main", "get_cache_settings");
    EXPECT_EQ(settings.at("max_mb"), c.max_mb);
    EXPECT_EQ(settings.at("unlimited"), c.bytes == 0);
  }
  EXPECT_EQ(testing::read_text(plist()).rfind("<?xml", 0), 0u);  // written back as XML
}

TEST_F(Commands, ArgumentsAreCheckedBeforeAnythingIsStored) {
  // The check goes by JSON type and not by value: 1e3 and 500.0 are whole numbers but written as
  // floating point, so they are refused like 1.5. The last entry is 2^64, one above the range.
  const Json bad_mb[] = {1.5, -1, "5", true, nullptr, 1e3, 500.0, 18446744073709551616.0};
  for (const auto& mb : bad_mb) {
    SCOPED_TRACE(mb.dump());
    EXPECT_EQ(
        app.call("main", "set_cache_limit", {{"mb", mb}}),
        (Json{{"rejected", "invalid args `mb` for command set_cache_limit: expected an unsigned 64-bit integer"}}));
  }
  // A missing argument is refused with the same words as one of the wrong type.
  EXPECT_EQ(app.call("main", "set_cache_limit").at("rejected"),
            "invalid args `mb` for command set_cache_limit: expected an unsigned 64-bit integer");
  for (const Json& enabled : {Json(1), Json("true"), Json(nullptr)}) {
    EXPECT_EQ(app.call("main", "set_perf_log", {{"enabled", enabled}}).at("rejected"),
              "invalid args `enabled` for command set_perf_log: expected a boolean");
  }
  EXPECT_FALSE(std::filesystem::exists(plist()));
  // Extra keys are ignored.
  EXPECT_EQ(app.call("main", "set_perf_log", {{"enabled", true}, {"mb", "x"}}),
            (Json{{"enabled", true}, {"ok", true}}));
  // With no file to read, the store starts from an empty dictionary, so the new file holds this
  // one key and nothing for the ignored "mb".
  EXPECT_EQ(testing::plistlib_read(plist()), (Json{Json::array({"PerfLogEnabled", "bool", true})}));
  EXPECT_EQ(app.call("main", "set_perf_log", {{"enabled", false}}), (Json{{"enabled", false}, {"ok", true}}));
  EXPECT_EQ(app.call("main", "get_cache_settings").at("perf_log_enabled"), false);
}

TEST_F(Commands, StoresReplaceTheFileNeverRewriteItInPlace) {
  ASSERT_TRUE(testing::plistlib_write(plist(), "xml", "[('Keep', 'me')]"));
  const auto link = home.path() / "old-link.plist";
  // A second name for the same file on disk. Writing in place would change what is read through
  // both names, while a rename over the first leaves the link on the old content.
  std::filesystem::create_hard_link(plist(), link);
  // Permissions belong to the file and not to its name, so a newly written file has these only if
  // the store carries them over.
  chmod(plist().c_str(), 0600);
  const std::string before = testing::read_text(link);
  ASSERT_EQ(app.call("main", "set_cache_limit", {{"mb", 3}}).at("ok"), true);
  // The old file (still reachable through the link) is untouched: the new
  // content arrived by rename, so the plug-in never sees a half-written file.
  EXPECT_EQ(testing::read_text(link), before);
  EXPECT_NE(testing::read_text(plist()), before);
  struct stat st {};
  ASSERT_EQ(stat(plist().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // and keeps its permissions
  for (const auto& e : std::filesystem::directory_iterator(plist().parent_path())) {
    EXPECT_EQ(e.path().filename(), "com.tolvo.plugin.plist");  // no temporary left behind
  }
}

TEST_F(Commands, TextFormFilesAreReadAndKeepEveryKey) {
  // The plug-in's key "Keep" used to vanish at the first store.
  testing::write_text(plist(), R"({ "MaxCacheSizeBytes" = "700000000"; Keep = "me"; })");
  EXPECT_EQ(
      app.call("main", "get_cache_settings"),
      (Json{{"max_mb", 700}, {"perf_log_enabled", false}, {"unlimited", false}, {"used_bytes", 0}, {"used_mb", 0}}));
  EXPECT_EQ(app.call("main", "set_perf_log", {{"enabled", true}}), (Json{{"enabled", true}, {"ok", true}}));
  // Keys already there keep their places and the new one goes to the end. The limit was 700000000
  // bytes, read as 700 above, and is untouched by storing the other setting.
  EXPECT_EQ(testing::plistlib_read(plist()),
            (Json{Json::array({"MaxCacheSizeBytes", "str", "700000000"}), Json::array({"Keep", "str", "me"}),
                  Json::array({"PerfLogEnabled", "bool", true})}));
  EXPECT_EQ(testing::read_text(plist()).rfind("<?xml", 0), 0u);

  // Every construct of the form survives a store with its type and value.
  testing::write_text(plist(), R"(// written by hand
{
  Zeta = "a < b & c";      /* quoted, with XML's own characters */
  List = (one, "two words", (nested), <0fbd>);
  Blob = <00 ff 10>;
  Inner = { Path = /usr/local/bin; Word = "caf\U00e9"; };
  MaxCacheSizeBytes = 12000000;
})");
  ASSERT_EQ(app.call("main", "set_cache_limit", {{"mb", 3}}).at("ok"), true);
  // Nested values come back as the text Python prints for them, so one comparison covers both type
  // and content: "<0fbd>" has to return as bytes and not as a string. The limit is replaced where
  // it stood, 3 megabytes giving "3000000".
  EXPECT_EQ(testing::plistlib_read(plist()),
            (Json{Json::array({"Zeta", "str", "a < b & c"}),
                  Json::array({"List", "list", "['one', 'two words', ['nested'], b'\\x0f\\xbd']"}),
                  Json::array({"Blob", "bytes", "b'\\x00\\xff\\x10'"}),
                  Json::array({"Inner", "dict", "{'Path': '/usr/local/bin', 'Word': 'caf\u00e9'}"}),
                  Json::array({"MaxCacheSizeBytes", "str", "3000000"})}));
}

TEST_F(Commands, UnreadableFilesAreNeverReplaced) {
  struct Case {
    const char* name;
    std::string bytes;
    // Goes between the brackets of the refusal. Lines and columns count from 1: in the first case
    // "not" is read as a value, so the "a" at column 5 is the unexpected text. In the second, the
    // missing semicolon is reported at column 37, just past the end of the 36 characters.
    const char* cause;
  };
  const Case cases[] = {
      {"not a property list", "not a property list",
       "not a valid property list in text form: unexpected text after the property list at line 1, column 5"},
      {"text form cut short", "{ Keep = me; MaxCacheSizeBytes = \"5\"",
       "not a valid property list in text form: expected ';' after the value at line 1, column 37"},
      {"text form beyond XML", "{ Keep = \"a\\0b\"; }",
       "not a valid property list in text form: a NUL character cannot be kept at line 1, column 12"},
      {"XML cut short", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n<key>Keep</key>\n<str",
       "not a valid XML property list"},
      {"binary cut short", "bplist00\xd1\x01\x02", "not a valid binary property list"},
      {"array at the top", "(Keep, me)", "its top value is not a dictionary"},
      {"XML array at the top", "<plist version=\"1.0\"><array><string>Keep</string></array></plist>",
       "its top value is not a dictionary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(plist(), c.bytes);
    // Loads fall back to their defaults ...
    EXPECT_EQ(
        app.call("main", "get_cache_settings"),
        (Json{{"max_mb", 0}, {"perf_log_enabled", false}, {"unlimited", true}, {"used_bytes", 0}, {"used_mb", 0}}));
    // ... but a store refuses to replace what it could not read, and says which file.
    const std::string rejected =
        "the preferences file " + plist().string() + " cannot be read (" + c.cause + "), so it was left unchanged";
    EXPECT_EQ(app.call("main", "set_cache_limit", {{"mb", 1}}), (Json{{"rejected", rejected}}));
    EXPECT_EQ(app.call("main", "set_perf_log", {{"enabled", true}}), (Json{{"rejected", rejected}}));
    EXPECT_EQ(testing::read_text(plist()), c.bytes);
    for (const auto& e : std::filesystem::directory_iterator(plist().parent_path())) {
      EXPECT_EQ(e.path().filename(), "com.tolvo.plugin.plist");  // no temporary left behind
    }
  }

  // A file that cannot be opened for reading is not replaced either.
  std::filesystem::remove(plist());
  // A folder under the file's name makes reading fail for every user. Taking away the read
  // permission would not do so when the tests run as root.
  std::filesystem::create_directory(plist());
  EXPECT_EQ(app.call("main", "set_perf_log", {{"enabled", true}}).at("rejected"),
            "the preferences file " + plist().string() + " cannot be read (Is a directory), so it was left unchanged");
  std::filesystem::remove(plist());

  // An empty file holds nothing to keep (an interrupted in-place write leaves one).
  testing::write_text(plist(), "");
  EXPECT_EQ(app.call("main", "set_perf_log", {{"enabled", true}}).at("ok"), true);
  EXPECT_EQ(testing::plistlib_read(plist()), (Json{Json::array({"PerfLogEnabled", "bool", true})}));
}

TEST_F(Commands, UnwritableFilesAreReported) {
  std::filesystem::remove_all(home.path() / "Library" / "Preferences");
  // A missing file is not a reading failure, so the store goes on and it is the writing that
  // fails. The answer is therefore the system's plain message and not the "cannot be read" text.
  const Json r = app.call("main", "set_cache_limit", {{"mb", 1}});
  EXPECT_EQ(r, (Json{{"rejected", "No such file or directory"}}));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Library" / "Preferences"));  // the folder is not created
}

TEST_F(Commands, CacheUsageCountsDirectEntriesButTheDatabaseAndLog) {
  std::filesystem::create_directories(cache() / "sub");
  testing::write_text(cache() / "media-a", std::string(1000, 'a'));
  testing::write_text(cache() / "media-b", std::string(2500, 'b'));
  // Large enough to stand out if the count went down into folders. Only the direct entry "sub" is
  // expected to count, with the size the file system reports for the folder itself.
  testing::write_text(cache() / "sub" / "inside", std::string(100000, 'c'));
  for (const char* skipped : {"cache.db", "cache.db-wal", "cache.db-shm", "perf.log"}) {
    testing::write_text(cache() / skipped, "x");
  }
  // With only the few bytes written above, wrongly counting the database would be a small error.
  // At 4000000 bytes it would also change `used_mb`, which has to stay 0.
  std::filesystem::resize_file(cache() / "cache.db", 4000000);
  struct stat sub {};
  ASSERT_EQ(lstat((cache() / "sub").c_str(), &sub), 0);
  // The two media files give 1000 + 2500 = 3500. The size of a folder entry differs between file
  // systems, so it is measured and not written as a number.
  const std::uint64_t used = 3500 + static_cast<std::uint64_t>(sub.st_size);
  EXPECT_EQ(
      app.call("main", "get_cache_settings"),
      (Json{{"max_mb", 0}, {"perf_log_enabled", false}, {"unlimited", true}, {"used_bytes", used}, {"used_mb", 0}}));
  // A leading plus sign is accepted, and the display rounds down: 1999999 bytes show as 1 megabyte
  // and count as a limit.
  ASSERT_TRUE(testing::plistlib_write(plist(), "xml", "[('MaxCacheSizeBytes', '+1999999')]"));
  EXPECT_EQ(app.call("main", "get_cache_settings").at("max_mb"), 1);
  EXPECT_EQ(app.call("main", "get_cache_settings").at("unlimited"), false);
}

TEST_F(Commands, OpenersGetTheFolderAndTheSite) {
  TempDir bin;
  const auto log = bin.path() / "opened";
  // The script adds its argument to the log and ends with the status from OPENER_STATUS, or 0 when
  // that is unset. Its folder is put in front of PATH, so it is found before an installed opener
  // while the other tools stay reachable.
  testing::write_script(bin.path() / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\nexit ${OPENER_STATUS:-0}\n");
  ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));

  EXPECT_EQ(app.call("main", "open_cache_dir"), Json());
  EXPECT_TRUE(std::filesystem::is_directory(cache()));
  EXPECT_EQ(app.call("main", "open_website"), Json());
  // The folder comes first and the site second, as called. The file is read straight after the
  // commands, so this also rests on both openers having finished by the time their commands
  // answer.
  EXPECT_EQ(testing::read_text(log), cache().string() + "\nhttps://tolvo.example\n");

  ScopedEnv failing("OPENER_STATUS", "3");
  EXPECT_EQ(app.call("main", "open_cache_dir"), (Json{{"rejected", "xdg-open failed with exit status 3"}}));
  EXPECT_EQ(app.call("main", "open_website"), Json());  // its failures are not reported
}

TEST_F(Commands, WithoutHomeThereIsNoCacheFolder) {
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(app.call("main", "open_cache_dir"), (Json{{"rejected", "cache directory not found"}}));
  EXPECT_EQ(app.call("main", "get_cache_settings").at("used_bytes"), 0);
  EXPECT_FALSE(cache_dir().has_value());
  // Without HOME the preferences path falls back to one relative to the working directory, whereas
  // the cache folder has no fallback and is reported as missing.
  EXPECT_EQ(plist_path(), std::filesystem::path("Library/Preferences/com.tolvo.plugin.plist"));
}

// ---- Connection diagnostics ------------------------------------------------

TEST(Diagnostics, ARunProbesTwentyTimesAndSummarises) {
  platform::shell::RecordingApp app;
  app.add_window("diag");
  do_connection_diag(app, "127.0.0.1");
  const auto events = app.events();
  // Twenty results, one for each probe, and the summary as the last event.
  ASSERT_EQ(events.size(), 21u);
  std::vector<std::uint64_t> times;
  for (int i = 0; i < 20; ++i) {
    const Json& p = events[i].payload;
    EXPECT_EQ(events[i].event, "diag:result");
    EXPECT_EQ(p.at("attempt"), i + 1);
    EXPECT_EQ(p.at("success"), true);
    EXPECT_EQ(p.at("total"), 20);
    times.push_back(p.at("ms").get<std::uint64_t>());
  }
  const Json& done = events[20].payload;
  EXPECT_EQ(events[20].event, "diag:done");
  EXPECT_EQ(done.at("success_count"), 20);
  // Real probes have no fixed times, so the summary is checked against the smallest and largest
  // values the results themselves reported.
  EXPECT_EQ(done.at("min_ms"), *std::min_element(times.begin(), times.end()));
  EXPECT_EQ(done.at("max_ms"), *std::max_element(times.begin(), times.end()));
  // One longer pause before the first probe and a shorter one between each pair, which makes 1 +
  // 19 = 20 pauses, with none after the last probe.
  std::vector<std::chrono::milliseconds> expected_sleeps{std::chrono::milliseconds(800)};
  expected_sleeps.insert(expected_sleeps.end(), 19, std::chrono::milliseconds(400));
  EXPECT_EQ(app.sleeps(), expected_sleeps);
}

TEST(Diagnostics, FailedProbesAndAMissingWindow) {
  TempDir dir;
  testing::write_script(dir.path() / "ping", "#!/bin/sh\necho 'Request timeout for icmp_seq 0'\nexit 2\n");
  PingCommand failing{{(dir.path() / "ping").string(), "--"}, std::chrono::seconds(5)};

  platform::shell::RecordingApp with_window;
  with_window.add_window("diag");
  do_connection_diag(with_window, "127.0.0.1", failing);
  const auto events = with_window.events();
  ASSERT_EQ(events.size(), 21u);
  // Attempts are numbered from 1, so the event at index 3 is attempt 4. A failed probe has null as
  // its time, not 0, and the summary below does the same when no probe succeeded.
  EXPECT_EQ(events[3].payload, (Json{{"attempt", 4}, {"ms", nullptr}, {"success", false}, {"total", 20}}));
  EXPECT_EQ(events[20].payload,
            (Json{{"avg_ms", nullptr}, {"max_ms", nullptr}, {"min_ms", nullptr}, {"success_count", 0}, {"total", 20}}));

  platform::shell::RecordingApp without_window;
  do_connection_diag(without_window, "127.0.0.1", failing);
  EXPECT_TRUE(without_window.events().empty());
  EXPECT_EQ(without_window.sleeps().size(), 20u);  // the run goes on all the same
}

TEST(Diagnostics, TheTargetIsNeverReadAsAnOption) {
  TempDir dir;
  const auto args = dir.path() / "args";
  // The script writes each argument in brackets, so that their borders can be seen, and prints one
  // reply line in the form the reader looks for.
  testing::write_script(dir.path() / "ping", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                                 args.string() +
                                                 "'\n"
                                                 "echo '64 bytes from x: icmp_seq=1 ttl=64 time=3.5 ms'\n");
  auto command = default_ping_command();
  // Only the program is swapped. The default arguments stay, so the comparison below covers the
  // command line used in real runs.
  command.argv_prefix.front() = (dir.path() / "ping").string();
  // The target looks like an option, but it stands behind "--" and is therefore passed as a host
  // name. The reply's 3.5 ms come back as 4, so the fraction is not simply cut off.
  EXPECT_EQ(run_ping_once("-f", command), 4u);
  EXPECT_EQ(testing::read_text(args), "[-c][2][-i][0.2][-w][3][--][-f]");
}

TEST(Diagnostics, AProbeOverItsTimeLimitIsKilledAndReaped) {
  TempDir dir;
  // With `exec` the shell becomes the sleeping process. Killing the child then ends the sleep as
  // well, and no grandchild is left running with the output still open.
  testing::write_script(dir.path() / "ping", "#!/bin/sh\necho 'time=1 ms'\nexec sleep 30\n");
  PingCommand slow{{(dir.path() / "ping").string(), "--"}, std::chrono::milliseconds(300)};
  // The child processes are listed before and after, so children that other parts of the test
  // program may have do not disturb the comparison.
  const auto before = test_support::child_pids();
  EXPECT_EQ(run_ping_once("127.0.0.1", slow), std::nullopt);  // a reply line does not save a late probe
  EXPECT_EQ(test_support::child_pids(), before);              // gone, not even a zombie
}

TEST(Diagnostics, ModeRegistersTheTargetAndRerunStartsAnotherRun) {
  App app;
  LaunchOptions options;
  options.diag_target = "127.0.0.1";
  ASSERT_TRUE(app.start(std::move(options)).has_value());
  auto diag = app.shell->window("diag");
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->spec.title, "Connection Diagnostics \u2014 127.0.0.1");
  EXPECT_EQ(diag->spec.width, 520);
  EXPECT_EQ(diag->spec.height, 465);
  EXPECT_EQ(app.call("diag", "get_diag_target"), (Json{{"host", "127.0.0.1"}, {"wan_ip", ""}}));
  // Answers without waiting for the run it starts, while the first run from the start-up may still
  // be going.
  EXPECT_EQ(app.call("diag", "rerun_diag"), Json());
  // Two runs side by side: forty results and two summaries, never an exit.
  ASSERT_TRUE(app.shell->run_until([&] { return app.emitted("diag:done").size() == 2; }, kWaitGuard));
  EXPECT_EQ(app.emitted("diag:result").size(), 40u);
  EXPECT_FALSE(app.rec->exit_code.has_value());
}

}  // namespace
}  // namespace tolvo::helper::app
