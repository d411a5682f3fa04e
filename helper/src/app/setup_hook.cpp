/*
 * Decides what this helper process does and sets it going. on_setup takes the first row of
 * kJobTable whose record is present, and that row supplies the window shape, the texts and the
 * runner; without one it tries the connection diagnostics, and failing that shows the preferences
 * window. Each branch registers UploadInfo, UploadCancel and DiagInfo with the shell before it
 * opens or shows its window, so the shared state is in place first. A job from the table runs on a
 * detached thread, and on_setup returns while it may still be working.
 */
#include "helper/src/app/setup_hook.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "common/clock.h"
#include "helper/src/app/diagnostics.h"
#include "helper/src/app/window_state.h"

namespace tolvo::helper::app {
namespace {

using common::CancelToken;
using platform::shell::Shell;
using platform::shell::WindowSpec;
using records::AdvancedTranscodeArgs;
using records::InstallArgs;
using records::InstallFfmpegToolsArgs;
using records::InstallModelArgs;
using records::LaunchOptions;
using records::S3CloneArgs;
using records::S3CopyArgs;
using records::S3DownloadArgs;
using records::S3UploadArgs;
using records::TranscodeArgs;
using records::TranscribeArgs;

// The page, label and inner size of a job window, and its page's background,
// which the window shows from its first frame until the page has painted.
struct JobWindow {
  // Also the handle by which start_job centres the window after creating it.
  const char* label;
  const char* page;
  double width;
  double height;
  const char* background;
};
// Seven of the ten rows in kJobTable use this shape, so a change here alters all seven windows.
constexpr JobWindow kUploadWindow{"upload", "progress.html", 420, 148, "#f5f5f7"};
constexpr JobWindow kCopyWindow{"copy", "copy-progress.html", 420, 240, "#f5f5f7"};
constexpr JobWindow kTranscribeWindow{"transcribe", "transcribe-progress.html", 460, 168, "#f5f5f7"};
constexpr JobWindow kDiagWindow{"diag", "diag.html", 520, 465, "#ececec"};

// kFromWindow gives the job a copy of the token held in UploadCancel; kNever gives it a fresh one
// that the shared state does not know.
enum class Cancel { kFromWindow, kNever };

// One windowed job mode: where its record is, which kind runs it, the name its
// failure messages use, its window, whether the window's Cancel reaches it, its
// title and the state its page reads.
template <class Record>
struct JobRow {
  // Member pointers keep the table constant: the row names where to look, and start_for applies
  // them to the LaunchOptions and JobRunners of this run.
  std::optional<Record> LaunchOptions::*record;
  jobs::Job<Record> JobRunners::*job;
  const char* name;
  JobWindow window;
  Cancel cancel;
  std::string (*title)(const Record&);
  // Called once, while the window is being prepared; the result is a snapshot that does not follow
  // the job's progress.
  UploadInfo (*info)(const Record&);
};

// The job modes in the order the hook tests them; the first record present wins.
// clang-format off
constexpr std::tuple kJobTable{
    JobRow<S3UploadArgs>{
        &LaunchOptions::s3_upload, &JobRunners::upload, "upload", kUploadWindow, Cancel::kFromWindow,
        [](const S3UploadArgs& r) { return "Uploading " + r.filename; },
        [](const S3UploadArgs& r) { return UploadInfo{r.filename, r.file_size, "Uploading", "", 0}; }},
    JobRow<S3DownloadArgs>{
        &LaunchOptions::s3_download, &JobRunners::download, "download", kUploadWindow, Cancel::kFromWindow,
        [](const S3DownloadArgs& r) { return "Downloading " + r.filename; },
        [](const S3DownloadArgs& r) { return UploadInfo{r.filename, r.expected_size, "Downloading", "", 0}; }},
    JobRow<TranscodeArgs>{
        &LaunchOptions::transcode, &JobRunners::transcode, "transcode", kUploadWindow, Cancel::kFromWindow,
        [](const TranscodeArgs& r) { return "Transcoding " + transcode_display_name(r); },
        [](const TranscodeArgs& r) { return UploadInfo{transcode_display_name(r), 0, "Transcoding", "", 0}; }},
    JobRow<AdvancedTranscodeArgs>{
        &LaunchOptions::transcode_advanced, &JobRunners::transcode_advanced, "advanced transcode", kUploadWindow,
        Cancel::kFromWindow,
        [](const AdvancedTranscodeArgs& r) { return "Transcoding " + advanced_display_name(r); },
        [](const AdvancedTranscodeArgs& r) { return UploadInfo{advanced_display_name(r), 0, "Transcoding", "", 0}; }},
    JobRow<InstallFfmpegToolsArgs>{
        &LaunchOptions::ffmpeg_tools, &JobRunners::ffmpeg_tools, "FFmpeg tools install", kUploadWindow,
        Cancel::kFromWindow,
        [](const InstallFfmpegToolsArgs&) { return std::string("Installing FFmpeg Tools"); },
        [](const InstallFfmpegToolsArgs&) { return UploadInfo{"FFmpeg / FFprobe / FFplay", 0, "Installing", "", 0}; }},
    JobRow<InstallArgs>{
        &LaunchOptions::whisper_tools, &JobRunners::whisper_tools, "whisper tools install", kUploadWindow,
        Cancel::kNever,
        [](const InstallArgs&) { return std::string("Installing Whisper Tools"); },
        [](const InstallArgs&) { return UploadInfo{"whisper-cli", 0, "Installing", "", 0}; }},
    JobRow<InstallModelArgs>{
        &LaunchOptions::whisper_model, &JobRunners::whisper_model, "whisper model install", kUploadWindow,
        Cancel::kNever,
        [](const InstallModelArgs& r) { return "Downloading Whisper Model: " + r.name; },
        [](const InstallModelArgs& r) {
          return UploadInfo{"Whisper model: " + r.name, r.bytes, "Downloading", "", 0};
        }},
    JobRow<TranscribeArgs>{
        &LaunchOptions::whisper_transcribe, &JobRunners::transcribe, "transcription", kTranscribeWindow,
        Cancel::kFromWindow,
        [](const TranscribeArgs& r) { return "Transcribing " + input_display_name(r.input); },
        [](const TranscribeArgs& r) {
          // This row alone fills in a model name and a start time; the others pass an empty text
          // and 0, the "not set" value.
          return UploadInfo{input_display_name(r.input), 0, "Transcribing", model_display_name(r.model_path),
                            common::now_unix_ms()};
        }},
    JobRow<S3CloneArgs>{
        &LaunchOptions::s3_clone, &JobRunners::clone, "clone", kCopyWindow, Cancel::kFromWindow,
        [](const S3CloneArgs& r) { return clone_label(r); },
        [](const S3CloneArgs& r) { return UploadInfo{"", r.total_expected_bytes, clone_label(r), "", 0}; }},
    JobRow<S3CopyArgs>{
        &LaunchOptions::s3_copy, &JobRunners::copy, "copy", kCopyWindow, Cancel::kFromWindow,
        [](const S3CopyArgs& r) { return copy_label(r); },
        [](const S3CopyArgs& r) { return UploadInfo{"", r.total_expected_bytes, copy_label(r), "", 0}; }},
};
// clang-format on

WindowSpec window_spec(const JobWindow& shape, std::string title) {
  // Shared by the job windows and the diagnostics window, so the fixed size, the missing
  // decorations and the blocked close apply to both.
  WindowSpec w;
  w.label = shape.label;
  w.page = shape.page;
  w.title = std::move(title);
  w.width = shape.width;
  w.height = shape.height;
  w.resizable = false;
  w.decorations = false;
  w.visible = true;
  w.closable = false;  // the job ends the process; the window manager cannot close it
  w.background = shape.background;
  return w;
}

// The chosen job, ready to start: its window, its state, and its run.
struct JobStart {
  WindowSpec window;
  UploadInfo info;
  Cancel cancel = Cancel::kFromWindow;
  // Holds the runner and the record by value, so it no longer depends on the options or runners it
  // was built from.
  std::function<void(jobs::JobContext&)> run;
};

// Turns one row into a startable job, or nullopt when its record is absent. The record is moved
// out of `options`, which stays engaged but holds a moved-from value, so a row must not be started
// twice from the same options.
template <class Record>
std::optional<JobStart> start_for(const JobRow<Record>& row, LaunchOptions& options, const JobRunners& runners) {
  std::optional<Record>& present = options.*row.record;
  if (!present) return std::nullopt;
  Record record = std::move(*present);
  // The title and the info read the record here, before the closure below takes it; swapping the
  // two statements would build both texts from a moved-from record.
  JobStart start{window_spec(row.window, row.title(record)), row.info(record), row.cancel, {}};
  // It is mutable because the call moves the captured record on into run_job. The closure is
  // therefore good for one call, which start_job's thread makes.
  start.run = [job = runners.*row.job, name = row.name, record = std::move(record)](jobs::JobContext& context) mutable {
    jobs::run_job(job, name, std::move(record), context);
  };
  return start;
}

// The first job mode whose record is present; the records after it are not
// looked at.
std::optional<JobStart> first_job(LaunchOptions& options, const JobRunners& runners) {
  std::optional<JobStart> start;
  // The fold over || stops at the first row that yields a value. With both an upload and a copy
  // record present, the upload row sets `start` and the copy row is never called, so its record
  // stays untouched in `options`.
  std::apply([&](const auto&... rows) { ((start = start_for(rows, options, runners)).has_value() || ...); }, kJobTable);
  return start;
}

// The std::thread constructor throws std::system_error when no thread can be started; that becomes
// a kUnavailable status here. After detach nobody can join the thread, so the body must own what
// it uses or refer to things that outlive it.
[[nodiscard]] common::Status spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return common::fail(common::Code::kUnavailable, std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

// Registers the state, opens the window and only then starts the worker. A page may ask for its
// info as soon as it loads, so the state has to come before the window.
[[nodiscard]] common::Status start_job(Shell& app, JobStart job, platform::dialogs::Dialogs& dialogs) {
  app.state().manage(job.info);
  CancelToken token;
  // The stored token and the one passed to the job below must be copies of the same token, or the
  // window's Cancel would not reach the worker.
  app.state().manage(UploadCancel{token});
  app.state().manage(DiagInfo{});
  // Returning here leaves the thread unstarted, so a job whose window cannot be created does not
  // run. Centring is cosmetic, and its result is dropped.
  if (auto st = app.create_window(job.window); !st) return st;
  (void)app.center_window(job.window.label);
  // A job that cannot be cancelled holds a token of its own, which nobody cancels.
  CancelToken job_token = job.cancel == Cancel::kFromWindow ? token : CancelToken();
  // Everything is moved or copied into the closure except `dialogs`, which is held by reference
  // and must outlive the thread. The body is noexcept, so an exception escaping `run` terminates
  // the process.
  return spawn_detached(
      [run = std::move(job.run), handle = app.handle(), job_token = std::move(job_token), &dialogs]() mutable noexcept {
        jobs::JobContext context(*handle, std::move(job_token), dialogs);
        run(context);
      });
}

}  // namespace

// Takes options and runners by value because the chosen record is moved out of them and on to the
// worker.
common::Status on_setup(Shell& app, LaunchOptions options, JobRunners runners, platform::dialogs::Dialogs& dialogs) {
  app.set_accessory_policy();

  // A job record wins over a diagnostics target: with both given, the target is ignored.
  if (auto job = first_job(options, runners)) return start_job(app, std::move(*job), dialogs);

  if (options.diag_target) {
    const std::string host = *options.diag_target;
    app.state().manage(UploadInfo{});
    app.state().manage(UploadCancel{CancelToken()});
    // A missing WAN address becomes an empty text, so the page gets the field in either case.
    app.state().manage(DiagInfo{host, options.wan_ip.value_or("")});
    auto window = window_spec(kDiagWindow, "Connection Diagnostics \u2014 " + host);
    if (auto st = app.create_window(window); !st) return st;
    (void)app.center_window("diag");
    // Diagnostics do not go through start_job: no JobContext is built for them, and the token
    // registered above is not handed on.
    return start_connection_diag(app.handle(), host);
  }

  // No job was chosen, yet the same three state types are registered with their defaults, so a
  // lookup of them does not depend on the mode.
  app.state().manage(UploadInfo{});
  app.state().manage(UploadCancel{CancelToken()});
  app.state().manage(DiagInfo{});
  (void)app.center_window("main");  // a window left where the shell put it is still usable
  // Unlike centring, a failure to show the window is passed on and stops the start-up.
  return app.show_window("main");
}

}  // namespace tolvo::helper::app
