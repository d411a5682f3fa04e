/*
 * Runs one transcription from its argument record to the final status document and done event.
 * run_transcribe_mode starts a watcher that turns Cancel into a sentinel file, then calls
 * run_transcribe, which drives a Pipeline through its steps and writes a fallback status if no
 * final one is found. The Pipeline reports by rewriting the status document, and the done event is
 * built by reading that document back, so the file is the link between them. The check that
 * neither the status path nor the sentinel is the input comes before any of these writes.
 */
#include "helper/src/speech/transcribe_job.h"

#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "helper/src/media/path_checks.h"
#include "helper/src/speech/audio_extract.h"
#include "helper/src/speech/cancel_sentinel.h"
#include "helper/src/speech/job_files.h"
#include "helper/src/speech/speech_jobs.h"
#include "helper/src/speech/status_state.h"
#include "helper/src/speech/transcript_outputs.h"
#include "helper/src/speech/whisper_run.h"
#include "platform/system/system.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;
namespace fs = std::filesystem;

// What a job's ending removes besides its argument file.
enum class Cleanup {
  kNothing,       // it ended before any temporary file existed
  kInputOnly,     // the audio step failed: its file stays for a person to look at
  // Removes the audio as kAll does, but leaves the sentinel file alone.
  kKeepSentinel,  // the output step failed
  kAll,           // done, cancelled, or the transcription step failed
};

// An S3 input gives an empty list, which leaves the clash checks no input to compare with.
std::vector<media::JobPath> input_paths(const records::TranscribeArgs& args) {
  const auto* input = std::get_if<records::TranscribeInputPath>(&args.input);
  if (input == nullptr) return {};
  return {{"input", input->value, input->value}};
}

std::vector<media::JobPath> output_paths(const records::TranscribeArgs& args) {
  std::vector<media::JobPath> outputs;
  for (const auto& o : args.outputs) outputs.push_back({"output", o.path, o.path});
  return outputs;
}

// The status document and its cancel sentinel (which the job creates and
// removes) must not be the input: then the job writes nothing at all.
std::optional<std::string> status_clash(const records::TranscribeArgs& args) {
  const std::string sentinel = cancel_sentinel_path(args.status_path).native();
  return media::input_clash(
      {{"status_path", args.status_path, args.status_path}, {"cancel sentinel", sentinel, sentinel}},
      input_paths(args));
}

// One run of the job: make it, call run() once and drop it. It keeps a reference to the arguments,
// so they must outlive it. A step that fails leaves through fail(), which does not touch the
// stage, so the document still names the stage the job was in.
class Pipeline {
 public:
  Pipeline(const records::TranscribeArgs& args, jobs::JobContext* context) : args_(args) {
    status_.job_id = args.job_id;
    status_.started_at = now_unix_seconds();
    status_.context = context;
  }

  void run() {
    // Comes before the checks so that a refused job has a start in its document too. It also
    // replaces a final status left at the same path by an earlier job, which has_final_status
    // would otherwise take for this one's.
    write();
    if (auto id = check_job_id(args_.job_id, common::max_name_length(platform::system::temp_dir())); !id) {
      return fail("internal_error", id.error().message, Cleanup::kNothing);
    }

    if (std::holds_alternative<records::TranscribeInputS3>(args_.input)) {
      status_.stage = Stage::kDownloading;
      write();
      return fail("s3_download_failed", "S3 input not wired in helper yet (Task 12.5); use inputPath for now",
                  Cleanup::kNothing);
    }
    input_ = std::get<records::TranscribeInputPath>(args_.input).value;
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(input_->c_str(), &st) != 0) {
      return fail("input_not_found", "input path does not exist: " + input_->string(), Cleanup::kNothing);
    }
    // A FIFO or a device would hold ffmpeg for ever, a folder fails it later.
    if (!S_ISREG(st.st_mode)) {
      return fail("input_not_found", "input path is not a regular file: " + input_->string(), Cleanup::kNothing);
    }
    // Checked before any work is done: an output naming the input would otherwise replace the
    // user's recording once the transcript is written.
    if (auto clash = media::input_clash(output_paths(args_), input_paths(args_))) {
      return fail("output_write_failed", *clash, Cleanup::kNothing);
    }

    auto files = JobFiles::create(platform::system::temp_dir(), args_.job_id);
    if (!files) return fail("internal_error", files.error().message, Cleanup::kNothing);
    // From here on clean_up can find the audio file and the folder.
    files_ = std::move(*files);

    status_.stage = Stage::kExtractingAudio;
    write();
    // On failure the audio file is not handed to the clean-up, so the folder stays if ffmpeg wrote
    // anything and goes if it is empty.
    if (auto audio = extract_audio(args_.ffmpeg_path, input_->string(), files_->audio()); !audio) {
      return fail("ffmpeg_failed", audio.error().message, Cleanup::kInputOnly);
    }

    auto whisper = run_whisper_cli(args_, *files_, status_);
    if (!whisper) return fail(whisper.error().error_code, whisper.error().message, Cleanup::kAll);
    // A cancelled run arrives as a successful result with a flag, not as an error. It returns
    // before write_outputs, so no transcript output is written.
    if (whisper->cancelled) {
      status_.status = JobStatus::kCancelled;
      write();
      return clean_up(Cleanup::kAll);
    }

    status_.stage = Stage::kFinalizing;
    // Set whatever percentage came before; 100 is kept for the moment the outputs are written.
    status_.progress_pct = 95;
    write();
    if (auto outputs = write_outputs(args_, whisper->transcript_json, status_); !outputs) {
      return fail(outputs.error().error_code, outputs.error().message, Cleanup::kKeepSentinel);
    }
    // "done" is published only after write_outputs has succeeded, so a reader who sees it can open
    // the outputs. The clean-up follows, and its failures cannot change the result.
    status_.status = JobStatus::kDone;
    status_.progress_pct = 100;
    write();
    clean_up(Cleanup::kAll);
  }

 private:
  void write() const { status_.write(args_.status_path); }

  // All three fields are set before the single write, so no reader finds the status "error"
  // without its code and message.
  void fail(std::string code, std::string message, Cleanup cleanup) {
    status_.status = JobStatus::kError;
    status_.error_code = std::move(code);
    status_.error = std::move(message);
    write();
    clean_up(cleanup);
  }

  void clean_up(Cleanup how) const {
    // kNothing and kInputOnly pass no audio, and neither does a job whose folder was never made;
    // kKeepSentinel and kAll pass it.
    const std::optional<fs::path> audio =
        (files_ && how != Cleanup::kInputOnly && how != Cleanup::kNothing) ? std::optional(files_->audio())
                                                                            : std::nullopt;
    // Passing a user's own input here does not delete it, because cleanup_temps removes the input
    // only for an S3 job. The argument file is offered for deletion in every case, kNothing
    // included.
    cleanup_temps(args_, how == Cleanup::kNothing ? std::nullopt : input_, audio);
    if (how == Cleanup::kAll) {
      std::error_code ec;
      fs::remove(cancel_sentinel_path(args_.status_path), ec);
    }
    // Has to follow the removal of the audio, as a folder that still holds a file is kept.
    if (files_) files_->remove_folder_if_empty();
  }

  const records::TranscribeArgs& args_;
  StatusState status_;
  // Empty until run() has taken the path from the arguments, as files_ is until the folder exists;
  // clean_up relies on both to know what there is to remove.
  std::optional<fs::path> input_;
  std::optional<JobFiles> files_;
};

// The status document as the plug-in would read it: an empty object when
// the file cannot be read or is not a JSON object.
Json read_status(const fs::path& status_path) {
  auto text = common::read_file(status_path);
  // A failed read becomes empty text, which is not valid JSON, so it ends in the same empty object
  // as a damaged document.
  auto doc = common::parse_json(text ? *text : std::string());
  return (doc && doc->is_object()) ? std::move(*doc) : Json::object();
}

// The type is checked before the read, so a number or null under the key gives the fallback and
// does not throw.
std::string text_member(const Json& doc, const char* key, std::string fallback) {
  const auto it = doc.find(key);
  return (it != doc.end() && it->is_string()) ? it->get<std::string>() : std::move(fallback);
}

// "running" is not final, and neither is a missing or unreadable document, whose status reads as
// "".
bool has_final_status(const fs::path& status_path) {
  const std::string s = text_member(read_status(status_path), "status", "");
  return s == "done" || s == "error" || s == "cancelled";
}

// Has no job id, stage or outputs, unlike the document a StatusState makes, so a reader cannot
// count on those keys.
Json fallback_status(const std::string& message) {
  return Json{{"error", message}, {"error_code", "internal_error"}, {"status", "error"},
              {"updated_at", now_unix_seconds()}};
}

}  // namespace

// Lets exceptions through; run_transcribe is the caller that catches them and sees to a final
// status.
void execute_transcribe(const records::TranscribeArgs& args, jobs::JobContext* context) {
  Pipeline(args, context).run();
}

void run_transcribe(const records::TranscribeArgs& args, jobs::JobContext* context) {
  // Returns without an event or a document. run_transcribe_mode makes the same check earlier and
  // reports the clash itself, so this one covers direct callers.
  if (status_clash(args)) return;
  try {
    execute_transcribe(args, context);
  } catch (const std::exception&) {
    // The guard below reports a job that ended without its final status.
  }
  // Judged by the file and not by how the call ended. StatusState::write drops its errors, so a
  // job that finished but could not save its last status is caught here as well.
  if (has_final_status(args.status_path)) return;
  if (auto written = write_status_atomic(args.status_path, fallback_status("helper panicked or exited early"));
      !written) {
    // The plug-in finds no final status: standard error is the one place left to say why.
    std::cerr << "whisper-transcribe: write " << args.status_path << " failed: " << written.error().message << '\n';
  }
  if (context != nullptr) context->emit("upload:done", Json{{"message", "internal_error"}, {"ok", false}});
}

// An unreadable document gives status "error" with "unknown error". Any status other than "done"
// and "cancelled" is passed on as found, with ok false.
Json transcribe_done_payload(const fs::path& status_path) {
  const Json doc = read_status(status_path);
  const std::string status = text_member(doc, "status", "error");
  if (status == "done") return Json{{"message", "Transcription complete"}, {"ok", true}, {"status", status}};
  if (status == "cancelled") return Json{{"message", "cancelled"}, {"ok", false}, {"status", status}};
  return Json{{"message", text_member(doc, "error", "unknown error")}, {"ok", false}, {"status", status}};
}

void run_transcribe_mode(records::TranscribeArgs args, jobs::JobContext& context) {
  jobs::wait_for_page(context);
  // Has to come before the watcher starts, since the watcher could otherwise create the sentinel
  // over the input. Of the temporary files only the argument file can exist yet, so no input or
  // audio is passed on.
  if (auto clash = status_clash(args)) {
    cleanup_temps(args, std::nullopt, std::nullopt);
    jobs::finish_job(context,
                     jobs::JobEnding{"upload:done", Json{{"message", *clash}, {"ok", false}, {"status", "error"}}, {}});
    return;
  }
  // The window's Cancel becomes the sentinel file, the one place the job
  // looks for cancellation. Stopped before the ending, so a late Cancel
  // leaves no stale sentinel behind.
  auto stop = std::make_shared<StopSignal>();
  WatcherThread watcher;
  (void)watcher.start(
      [status_path = fs::path(args.status_path), token = context.token(), stop] {
        watch_cancel_sentinel(status_path, token, stop);
      },
      stop);
  run_transcribe(args, &context);
  watcher.stop_and_join();
  jobs::finish_job(context, jobs::JobEnding{"upload:done", transcribe_done_payload(args.status_path), {}});
}

jobs::Job<records::TranscribeArgs> transcribe_job() {
  return {run_transcribe_mode, [](const records::TranscribeArgs& args, const std::string& message) {
            jobs::JobEnding ending{"upload:done", Json{{"message", message}, {"ok", false}, {"status", "error"}}, {}};
            // After a clash the ending carries no document, since writing one could overwrite the
            // input; the event alone then reports the failure.
            if (!status_clash(args)) ending.documents.push_back({args.status_path, fallback_status(message), true});
            return ending;
          }};
}

}  // namespace tolvo::helper::speech
