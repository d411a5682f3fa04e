/*
 * Puts whisper-cli and speech models on disk and turns each outcome into the ending of a job. A
 * mode function waits for the page, runs the matching install routine with a sink bound to the job
 * context, and passes the JSON result to install_ending. The install routines make the folder
 * first, compare what is already there with the expected digest, and download on a mismatch or
 * when forced. A failed folder or download travels as a JSON error result, so the job still ends
 * with a document.
 */
#include "helper/src/speech/whisper_install.h"

#include <sys/stat.h>

#include <system_error>

#include "common/system_error.h"
#include "helper/src/jobs/progress_events.h"
#include "helper/src/speech/install_result.h"
#include "helper/src/speech/speech_jobs.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;
namespace fs = std::filesystem;

// Covers the fixed steps; the downloads receive the sink itself and do not pass through here.
void report(const ProgressSink& sink, std::string_view step, double percent) {
  if (sink) sink(step, percent);
}

// The folder and any missing parents (0777 before the umask); empty creates nothing.
std::optional<std::string> make_folder(const fs::path& folder) {
  // A returned string is the failure text; nullopt means there is nothing to report, which
  // includes a folder that already exists.
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::error_from_errno(ec.value(), common::ErrnoText::kDescriptionAndNumber).message;
  return std::nullopt;
}

// The size is read back from disk, so it fits both a kept and a new file. A failed lookup gives 0
// bytes and leaves "ok" true; without the check of ec, file_size's error value, the largest
// uintmax_t, would be reported.
Json model_result(const records::InstallModelArgs& args, const char* status) {
  std::error_code ec;
  const auto size = fs::file_size(args.dest_path, ec);
  return Json{{"bytes", ec ? std::uintmax_t{0} : size},
              {"model", args.name},
              {"ok", true},
              {"path", args.dest_path},
              {"status", status}};
}

}  // namespace

Json whisper::install(const records::InstallArgs& args, const ProgressSink& sink) {
  report(sink, "Preparing install", 3);
  // A digest for a library with nowhere to fetch it from could never be met:
  // every run would download whisper-cli again and list a library that is
  // not there.
  if (args.sha256_metal_shaders && !args.metal_shaders_url) {
    return whisper::err("download_failed",
                        "metal shaders: \"sha256_metal_shaders\" is given without \"metal_shaders_url\"");
  }
  if (auto failed = make_folder(args.bin_dir)) return whisper::err("create_dir_failed", *failed);
  const fs::path program = fs::path(args.bin_dir) / "whisper-cli";
  const fs::path shaders = fs::path(args.bin_dir) / "ggml-metal.metallib";
  const Json paths = paths_json(program, shaders);

  // Either file failing its check downloads both again.
  const bool needed = args.force || !file_matches_sha(program, args.sha256_whisper_cli) ||
                      (args.sha256_metal_shaders && !file_matches_sha(shaders, *args.sha256_metal_shaders));
  // Reached as false only when no download is forced and each digest given matches its file. The
  // files are then left untouched, mode included.
  if (!needed) {
    report(sink, "Already installed", 100);
    return Json{{"ok", true}, {"paths", paths}, {"status", "already_installed"}};
  }
  // The two downloads share one scale: this one fills 5 to 60 and the shaders 60 to 95. Without
  // shaders the bar goes from this range straight to 100. A failure here returns before the
  // shaders are tried.
  if (auto r = download_and_verify(args.whisper_cli_url, program, args.sha256_whisper_cli,
                                   {sink, 5, 60, "Downloading whisper-cli"});
      !r) {
    return whisper::err("download_failed", "whisper-cli: " + r.error().message);
  }
  std::error_code ec;
  // Replaces the whole mode instead of adding bits, so the result does not depend on the umask.
  // The error_code overloads keep a failure from being thrown.
  if (fs::exists(program, ec)) fs::permissions(program, fs::perms(0755), ec);
  if (args.metal_shaders_url && args.sha256_metal_shaders) {
    if (auto r = download_and_verify(*args.metal_shaders_url, shaders, *args.sha256_metal_shaders,
                                     {sink, 60, 95, "Downloading Metal shaders"});
        !r) {
      return whisper::err("download_failed", "metal shaders: " + r.error().message);
    }
  }
  report(sink, "Installation complete", 100);
  return Json{{"ok", true}, {"paths", paths}, {"status", "installed"}};
}

Json whisper::install_model(const records::InstallModelArgs& args, const ProgressSink& sink) {
  report(sink, "Preparing " + args.name, 2);
  if (auto failed = make_folder(args.dest_dir)) return whisper::err("create_dir_failed", *failed);
  // With force set, the existing file is not hashed at all. The folder comes from dest_dir and the
  // file from dest_path, two separate fields of the record.
  if (!args.force && file_matches_sha(args.dest_path, args.sha256)) {
    report(sink, "Already installed", 100);
    return model_result(args, "already_installed");
  }
  if (auto r = download_and_verify(args.url, args.dest_path, args.sha256, {sink, 2, 98, "Downloading " + args.name});
      !r) {
    return whisper::err("download_failed", "model " + args.name + ": " + r.error().message);
  }
  report(sink, "Installation complete", 100);
  return model_result(args, "installed");
}

namespace {

// The sink holds the context by reference, so it must not outlive the job; both callers use it
// only for the length of one install call.
ProgressSink install_sink(jobs::JobContext& context) {
  return [&context](std::string_view step, double percent) { jobs::emit_install_progress(context, step, percent); };
}

// Success and failure both pass through here, so they share one event name and one document
// builder. The result path goes into the document and into the ending itself.
jobs::JobEnding install_ending(InstallKind kind, std::string_view name, const Json& result,
                               const std::string& result_path) {
  return jobs::result_ending("upload:done", install_done_document(kind, name, result, result_path), result_path);
}

}  // namespace

// The wait comes first so that no progress event is emitted before it returns.
void run_install_whisper_tools_mode(records::InstallArgs args, jobs::JobContext& context) {
  jobs::wait_for_page(context);
  const Json result = whisper::install(args, install_sink(context));
  jobs::finish_job(context, install_ending(InstallKind::kTools, "", result, args.result_path));
}

void run_install_whisper_model_mode(records::InstallModelArgs args, jobs::JobContext& context) {
  jobs::wait_for_page(context);
  const Json result = whisper::install_model(args, install_sink(context));
  jobs::finish_job(context, install_ending(InstallKind::kModel, args.name, result, args.result_path));
}

// Pairs the run function with a builder that turns a bare message into an "internal_error" ending,
// in the same form as a normal result.
jobs::Job<records::InstallArgs> whisper_tools_job() {
  return {run_install_whisper_tools_mode, [](const records::InstallArgs& args, const std::string& message) {
            return install_ending(InstallKind::kTools, "", whisper::err("internal_error", message), args.result_path);
          }};
}

jobs::Job<records::InstallModelArgs> whisper_model_job() {
  return {run_install_whisper_model_mode, [](const records::InstallModelArgs& args, const std::string& message) {
            return install_ending(InstallKind::kModel, args.name, whisper::err("internal_error", message),
                                  args.result_path);
          }};
}

}  // namespace tolvo::helper::speech
