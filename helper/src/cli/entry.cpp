#include "helper/src/cli/entry.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>
#include <tuple>

#include "common/version.h"
#include "helper/src/finder/send_to_fm.h"
#include "helper/src/finder/workflows.h"
#include "helper/src/records/record_reader.h"

namespace tolvo::helper::cli {
namespace {

using records::LaunchOptions;

// An option is a whole argument equal to its name; only its first occurrence
// counts, and its value is the next argument, taken literally.
struct Options {
  const std::vector<std::string>& args;

  [[nodiscard]] bool has(std::string_view name) const {
    return std::find(args.begin(), args.end(), name) != args.end();
  }
  [[nodiscard]] std::optional<std::string> value(std::string_view name) const {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
  }
};

// One run of the entry: what the rows read and where they answer.
struct Run {
  Options options;
  const EntryServices& services;
  std::ostream& out;
  std::ostream& err;
  LaunchOptions launch;
};

// ---- the rows ---------------------------------------------------------------------

// A utility option: when present it answers (at most one line on `out`) and
// the process ends with code 0.
struct UtilityRow {
  std::string_view option;
  void (*answer)(Run& run);
};

// The metadata job: runs inside the entry, alone, when its file reads; an
// unusable file leaves it out silently.
struct MetadataRow {
  std::string_view option;
  common::Result<records::VideoMetadataArgs> (*read)(const std::filesystem::path& file);
};

// A job option whose argument file becomes one record of LaunchOptions. With
// a failure label an unusable file ends the run with the label, ": ", the
// reader's text on `err` and code 1; without one the job is left out silently.
template <class Record>
struct JobRow {
  std::string_view option;
  std::optional<Record> LaunchOptions::*record;
  common::Result<Record> (*read)(const std::filesystem::path& file);
  std::string_view failure_label;
};
constexpr std::string_view kSilently;

// A plain value handed to the window run unchanged.
struct ValueRow {
  std::string_view option;
  std::optional<std::string> LaunchOptions::*value;
};

// A record whose job deletes its argument file learns which file that is.
template <class Record>
void note_argument_file(Record& record, const std::string& file) {
  if constexpr (requires { record.argument_file; }) record.argument_file = file;
}

// Each row's turn; an exit code ends the run there.
std::optional<int> take(const UtilityRow& row, Run& run) {
  if (!run.options.has(row.option)) return std::nullopt;
  row.answer(run);
  return 0;
}

std::optional<int> take(const MetadataRow& row, Run& run) {
  auto file = run.options.value(row.option);
  if (!file) return std::nullopt;
  auto record = row.read(*file);
  if (!record) return std::nullopt;
  note_argument_file(*record, *file);
  if (run.services.run_video_metadata_mode) run.services.run_video_metadata_mode(std::move(*record));
  return 0;
}

template <class Record>
std::optional<int> take(const JobRow<Record>& row, Run& run) {
  auto file = run.options.value(row.option);
  if (!file) return std::nullopt;
  auto record = row.read(*file);
  if (record) {
    note_argument_file(*record, *file);
    run.launch.*row.record = std::move(*record);
    return std::nullopt;
  }
  if (row.failure_label.empty()) return std::nullopt;
  run.err << row.failure_label << ": " << record.error().message << '\n';
  return 1;
}

std::optional<int> take(const ValueRow& row, Run& run) {
  run.launch.*row.value = run.options.value(row.option);
  return std::nullopt;
}

// ---- what the rows call -----------------------------------------------------------

// The whole file read, then parsed; either failing gives the error.
template <auto Parse>
auto read_record(const std::filesystem::path& file) -> decltype(Parse(std::string_view())) {
  auto text = records::read_args_file(file);
  if (!text) return std::unexpected(text.error());
  return Parse(*text);
}

void print_version(Run& run) { run.out << common::kVersion << '\n'; }

void pick_file(Run& run) {
  auto dialogs = run.services.make_dialogs ? run.services.make_dialogs() : nullptr;
  if (!dialogs) return;
  if (auto picked = dialogs->pick_file("Select a file to upload")) run.out << *picked << '\n';
}

// The workflow options' one line: `done` or `already` for the two outcomes.
template <class Change>
void workflow_answer(Run& run, std::string_view option, Change change, std::string_view done,
                     std::string_view already) {
  auto name = run.options.value(option);
  if (!name || name->empty()) {
    run.out << "error: " << option << " requires a workflow name\n";
    return;
  }
  auto r = change(*name);
  if (!r) {
    run.out << "error: " << r.error().message << '\n';
    return;
  }
  run.out << (*r ? already : done) << '\n';
}

void install_workflow(Run& run) {
  const std::string label = run.options.value("--label").value_or("");
  workflow_answer(
      run, "--install-workflow",
      [&](const std::string& name) { return finder::workflows::install_workflow(name, label); }, "installed",
      "already_installed");
}

void uninstall_workflow(Run& run) {
  workflow_answer(run, "--uninstall-workflow", finder::workflows::uninstall_workflow, "uninstalled", "not_installed");
}

void send_to_fm(Run& run) {
  auto path = run.options.value("--send-to-fm");
  if (path && !path->empty()) finder::send_to_fm::run(*path);
}

// ---- the table --------------------------------------------------------------------

// Every option in the order the command line is examined; the start-up hook's
// kJobTable then picks among the records gathered here.
// clang-format off
constexpr std::tuple kEntryOptions{
    UtilityRow{"--print-version", print_version},
    UtilityRow{"--pick-file", pick_file},
    UtilityRow{"--install-workflow", install_workflow},
    UtilityRow{"--uninstall-workflow", uninstall_workflow},
    UtilityRow{"--send-to-fm", send_to_fm},
    MetadataRow{"--video-metadata", read_record<records::parse_video_metadata_args>},
    JobRow<records::InstallArgs>{
        "--install-whisper-tools", &LaunchOptions::whisper_tools, records::read_install_args, "install-whisper"},
    JobRow<records::InstallModelArgs>{
        "--install-whisper-model", &LaunchOptions::whisper_model, records::read_install_model_args,
        "install-whisper-model"},
    JobRow<records::TranscribeArgs>{
        "--whisper-transcribe", &LaunchOptions::whisper_transcribe, records::read_transcribe_args,
        "whisper-transcribe"},
    JobRow<records::InstallFfmpegToolsArgs>{
        "--install-ffmpeg-tools", &LaunchOptions::ffmpeg_tools, read_record<records::parse_install_ffmpeg_tools_args>,
        kSilently},
    JobRow<records::TranscodeArgs>{
        "--transcode", &LaunchOptions::transcode, read_record<records::parse_transcode_args>, kSilently},
    JobRow<records::AdvancedTranscodeArgs>{
        "--transcode-advanced", &LaunchOptions::transcode_advanced,
        read_record<records::parse_advanced_transcode_args>, kSilently},
    JobRow<records::S3UploadArgs>{
        "--s3-upload", &LaunchOptions::s3_upload, read_record<records::parse_s3_upload_args>, kSilently},
    JobRow<records::S3DownloadArgs>{
        "--s3-download", &LaunchOptions::s3_download, read_record<records::parse_s3_download_args>, kSilently},
    JobRow<records::S3CloneArgs>{
        "--s3-clone", &LaunchOptions::s3_clone, read_record<records::parse_s3_clone_args>, kSilently},
    JobRow<records::S3CopyArgs>{
        "--s3-copy", &LaunchOptions::s3_copy, read_record<records::parse_s3_copy_args>, kSilently},
    ValueRow{"--connection-diag", &LaunchOptions::diag_target},
    ValueRow{"--wan-ip", &LaunchOptions::wan_ip},
};
// clang-format on

}  // namespace

int run_entry(const std::vector<std::string>& args, const EntryServices& services, std::ostream& out,
              std::ostream& err) {
  Run run{Options{args}, services, out, err, {}};
  std::optional<int> exit_code;
  std::apply([&](const auto&... row) { ((exit_code = take(row, run)).has_value() || ...); }, kEntryOptions);
  if (exit_code) return *exit_code;

  out.flush();
  err.flush();
  return services.run_window_app ? services.run_window_app(std::move(run.launch)) : 0;
}

}  // namespace tolvo::helper::cli
