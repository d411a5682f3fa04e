#include "helper/src/app/setup_hook.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "helper/src/app/diagnostics.h"
#include "helper/src/app/window_state.h"

namespace tolvo::helper::app {
namespace {

using common::CancelToken;
using common::Json;
using platform::shell::Shell;
using platform::shell::WindowSpec;

using Worker = std::function<void(AppHandle&, CancelToken)>;

// What one job mode opens and runs.
struct JobPlan {
  JobMode mode;
  WindowSpec window;
  UploadInfo info;
  std::string done_event;   // where a job that cannot run reports it
  std::string result_path;  // and the document it writes there
  Worker worker;            // empty: not available in this build
};

WindowSpec job_window(std::string label, std::string page, std::string title, double width, double height) {
  WindowSpec w;
  w.label = std::move(label);
  w.page = std::move(page);
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  w.resizable = false;
  w.decorations = false;
  w.visible = true;
  w.closable = false;  // the job ends the process; the window manager cannot close it
  return w;
}

WindowSpec upload_window(std::string title) {
  return job_window("upload", "progress.html", std::move(title), 420, 148);
}
WindowSpec copy_window(std::string title) {
  return job_window("copy", "copy-progress.html", std::move(title), 420, 240);
}

const char* job_name(JobMode mode) {
  switch (mode) {
    case JobMode::kUpload:
      return "upload";
    case JobMode::kDownload:
      return "download";
    case JobMode::kTranscode:
      return "transcode";
    case JobMode::kTranscodeAdvanced:
      return "advanced transcode";
    case JobMode::kFfmpegTools:
      return "FFmpeg tools install";
    case JobMode::kWhisperTools:
      return "whisper tools install";
    case JobMode::kWhisperModel:
      return "whisper model install";
    case JobMode::kTranscribe:
      return "transcription";
    case JobMode::kClone:
      return "clone";
    case JobMode::kCopy:
      return "copy";
    case JobMode::kDiagnostics:
      return "connection diagnostics";
    case JobMode::kPreferences:
      return "preferences";
  }
  return "job";
}

// The result document of a job that could not do its work, in the shape its
// page and the plug-in read for that kind of job.
Json failure_document(JobMode mode, const std::string& message) {
  Json doc{{"message", message}, {"ok", false}};
  switch (mode) {
    case JobMode::kUpload:
    case JobMode::kDownload:
    case JobMode::kClone:
    case JobMode::kCopy:
      doc["details"] = Json{{"message", message}};
      break;
    case JobMode::kTranscode:
    case JobMode::kTranscodeAdvanced:
      doc["status"] = "error";
      break;
    case JobMode::kWhisperTools:
    case JobMode::kWhisperModel:
    case JobMode::kTranscribe:
      doc["status"] = "error";
      doc["error_code"] = "internal_error";
      break;
    default:
      break;
  }
  return doc;
}

// Ends a job that could not run the way a job ends: the page gets its done
// event (after the usual first wait, so its listeners are in place), the
// plug-in its document, and the process exits after the failure wait.
void report_failure(const JobPlan& plan, AppHandle& app, const std::string& message) {
  app.sleep_for(std::chrono::milliseconds(1000));
  const Json doc = failure_document(plan.mode, message);
  if (!plan.result_path.empty()) (void)common::write_json_atomic(plan.result_path, doc);  // as the jobs do: best effort
  app.emit(plan.done_event, doc);
  app.sleep_for(std::chrono::milliseconds(3000));
  app.exit(0);
}

common::Status spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return common::fail(common::Code::kUnavailable, std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

common::Status start_worker(JobPlan plan, std::shared_ptr<AppHandle> app, CancelToken token) {
  return spawn_detached([plan = std::move(plan), app = std::move(app), token = std::move(token)]() mutable noexcept {
    try {
      if (!plan.worker) {
        report_failure(plan, *app, std::string(job_name(plan.mode)) + " is not available in this build");
        return;
      }
      plan.worker(*app, std::move(token));
    } catch (const std::exception& e) {
      report_failure(plan, *app, std::string(job_name(plan.mode)) + " failed: " + e.what());
    } catch (...) {
      report_failure(plan, *app, std::string(job_name(plan.mode)) + " failed");
    }
  });
}

// Binds one runner and its record into a worker; empty when the runner is.
template <class Runner, class Call>
Worker bind_worker(const Runner& runner, Call call) {
  if (!runner) return {};
  return Worker(std::move(call));
}

JobPlan plan_for(JobMode mode, records::LaunchOptions& o, JobRunners& r, platform::dialogs::Dialogs& dialogs) {
  JobPlan p;
  p.mode = mode;
  p.done_event = "upload:done";
  switch (mode) {
    case JobMode::kUpload: {
      auto rec = std::move(*o.s3_upload);
      p.window = upload_window("Uploading " + rec.filename);
      p.info = UploadInfo{rec.filename, rec.file_size, "Uploading", "", 0};
      p.result_path = rec.result_path;
      p.worker = bind_worker(r.upload, [run = r.upload, rec = std::move(rec)](AppHandle& a, CancelToken t) mutable {
        run(std::move(rec), a, std::move(t));
      });
      break;
    }
    case JobMode::kDownload: {
      auto rec = std::move(*o.s3_download);
      p.window = upload_window("Downloading " + rec.filename);
      p.info = UploadInfo{rec.filename, rec.expected_size, "Downloading", "", 0};
      p.result_path = rec.result_path;
      p.worker = bind_worker(r.download, [run = r.download, rec = std::move(rec)](AppHandle& a, CancelToken t) mutable {
        run(std::move(rec), a, std::move(t));
      });
      break;
    }
    case JobMode::kTranscode: {
      auto rec = std::move(*o.transcode);
      const std::string name = transcode_display_name(rec);
      p.window = upload_window("Transcoding " + name);
      p.info = UploadInfo{name, 0, "Transcoding", "", 0};
      p.result_path = rec.result_path;
      p.worker =
          bind_worker(r.transcode, [run = r.transcode, rec = std::move(rec)](AppHandle& a, CancelToken t) mutable {
            run(std::move(rec), &a, std::move(t), true);
          });
      break;
    }
    case JobMode::kTranscodeAdvanced: {
      auto rec = std::move(*o.transcode_advanced);
      const std::string name = advanced_display_name(rec);
      p.window = upload_window("Transcoding " + name);
      p.info = UploadInfo{name, 0, "Transcoding", "", 0};
      p.result_path = rec.result_path;
      p.worker = bind_worker(r.transcode_advanced,
                             [run = r.transcode_advanced, rec = std::move(rec)](AppHandle& a, CancelToken t) mutable {
                               run(std::move(rec), &a, std::move(t), true);
                             });
      break;
    }
    case JobMode::kFfmpegTools: {
      auto rec = std::move(*o.ffmpeg_tools);
      p.window = upload_window("Installing FFmpeg Tools");
      p.info = UploadInfo{"FFmpeg / FFprobe / FFplay", 0, "Installing", "", 0};
      p.result_path = rec.result_path;
      p.worker = bind_worker(r.ffmpeg_tools,
                             [run = r.ffmpeg_tools, rec = std::move(rec)](AppHandle& a, CancelToken t) mutable {
                               run(std::move(rec), &a, std::move(t), true);
                             });
      break;
    }
    case JobMode::kWhisperTools: {
      auto rec = std::move(*o.whisper_tools);
      p.window = upload_window("Installing Whisper Tools");
      p.info = UploadInfo{"whisper-cli", 0, "Installing", "", 0};
      p.result_path = rec.result_path;
      // No token: this install cannot be cancelled.
      p.worker = bind_worker(r.whisper_tools, [run = r.whisper_tools, rec = std::move(rec)](
                                                  AppHandle& a, CancelToken) mutable { run(std::move(rec), a); });
      break;
    }
    case JobMode::kWhisperModel: {
      auto rec = std::move(*o.whisper_model);
      p.window = upload_window("Downloading Whisper Model: " + rec.name);
      p.info = UploadInfo{"Whisper model: " + rec.name, rec.bytes, "Downloading", "", 0};
      p.result_path = rec.result_path;
      p.worker = bind_worker(r.whisper_model, [run = r.whisper_model, rec = std::move(rec)](
                                                  AppHandle& a, CancelToken) mutable { run(std::move(rec), a); });
      break;
    }
    case JobMode::kTranscribe: {
      auto rec = std::move(*o.whisper_transcribe);
      const std::string name = input_display_name(rec.input);
      p.window = job_window("transcribe", "transcribe-progress.html", "Transcribing " + name, 460, 168);
      p.info = UploadInfo{name, 0, "Transcribing", model_display_name(rec.model_path), common::now_unix_ms()};
      p.result_path = rec.status_path;  // this job keeps its status document there
      p.worker =
          bind_worker(r.transcribe, [run = r.transcribe, rec = std::move(rec)](AppHandle& a, CancelToken t) mutable {
            run(std::move(rec), a, std::move(t));
          });
      break;
    }
    case JobMode::kClone: {
      auto rec = std::move(*o.s3_clone);
      const std::string label = clone_label(rec);
      p.window = copy_window(label);
      p.info = UploadInfo{"", rec.total_expected_bytes, label, "", 0};
      p.done_event = "copy:done";
      p.result_path = rec.result_path;
      p.worker =
          bind_worker(r.clone, [run = r.clone, rec = std::move(rec), &dialogs](AppHandle& a, CancelToken t) mutable {
            run(std::move(rec), a, std::move(t), dialogs);
          });
      break;
    }
    case JobMode::kCopy: {
      auto rec = std::move(*o.s3_copy);
      const std::string label = copy_label(rec);
      p.window = copy_window(label);
      p.info = UploadInfo{"", rec.total_expected_bytes, label, "", 0};
      p.done_event = "copy:done";
      p.result_path = rec.result_path;
      p.worker = bind_worker(r.copy, [run = r.copy, rec = std::move(rec)](AppHandle& a, CancelToken t) mutable {
        run(std::move(rec), a, std::move(t));
      });
      break;
    }
    case JobMode::kDiagnostics:
    case JobMode::kPreferences:
      break;
  }
  return p;
}

}  // namespace

JobMode pick_job_mode(const records::LaunchOptions& o) noexcept {
  if (o.s3_upload) return JobMode::kUpload;
  if (o.s3_download) return JobMode::kDownload;
  if (o.transcode) return JobMode::kTranscode;
  if (o.transcode_advanced) return JobMode::kTranscodeAdvanced;
  if (o.ffmpeg_tools) return JobMode::kFfmpegTools;
  if (o.whisper_tools) return JobMode::kWhisperTools;
  if (o.whisper_model) return JobMode::kWhisperModel;
  if (o.whisper_transcribe) return JobMode::kTranscribe;
  if (o.s3_clone) return JobMode::kClone;
  if (o.s3_copy) return JobMode::kCopy;
  if (o.diag_target) return JobMode::kDiagnostics;
  return JobMode::kPreferences;
}

common::Status on_setup(Shell& app, records::LaunchOptions options, JobRunners runners,
                        platform::dialogs::Dialogs& dialogs) {
  app.set_accessory_policy();
  const JobMode mode = pick_job_mode(options);

  if (mode == JobMode::kPreferences) {
    app.state().manage(UploadInfo{});
    app.state().manage(UploadCancel{CancelToken()});
    app.state().manage(DiagInfo{});
    (void)app.center_window("main");  // a window left where the shell put it is still usable
    return app.show_window("main");
  }

  if (mode == JobMode::kDiagnostics) {
    const std::string host = *options.diag_target;
    app.state().manage(UploadInfo{});
    app.state().manage(UploadCancel{CancelToken()});
    app.state().manage(DiagInfo{host, options.wan_ip.value_or("")});
    auto window = job_window("diag", "diag.html", "Connection Diagnostics \u2014 " + host, 520, 465);
    if (auto st = app.create_window(window); !st) return st;
    (void)app.center_window("diag");
    return start_connection_diag(app.handle(), host);
  }

  JobPlan plan = plan_for(mode, options, runners, dialogs);
  app.state().manage(plan.info);
  CancelToken token;
  app.state().manage(UploadCancel{token});
  app.state().manage(DiagInfo{});
  if (auto st = app.create_window(plan.window); !st) return st;
  (void)app.center_window(plan.window.label);
  return start_worker(std::move(plan), app.handle(), std::move(token));
}

}  // namespace tolvo::helper::app
