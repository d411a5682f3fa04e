#include "helper/src/cli/entry.h"

#include <algorithm>
#include <optional>
#include <ostream>
#include <string_view>

#include "common/version.h"
#include "helper/src/finder/send_to_fm.h"
#include "helper/src/finder/workflows.h"
#include "helper/src/records/record_reader.h"

namespace tolvo::helper::cli {
namespace {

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

template <class R>
std::optional<R> read_silently(const Options& o, std::string_view option,
                               common::Result<R> (*parse)(std::string_view)) {
  auto file = o.value(option);
  if (!file) return std::nullopt;
  auto text = records::read_args_file(*file);
  if (!text) return std::nullopt;
  auto rec = parse(*text);
  if (!rec) return std::nullopt;
  return std::move(*rec);
}

}  // namespace

int run_entry(const std::vector<std::string>& args, const EntryServices& services, std::ostream& out,
              std::ostream& err) {
  const Options o{args};

  if (o.has("--print-version")) {
    out << common::kVersion << '\n';
    return 0;
  }
  if (o.has("--pick-file")) {
    auto dialogs = services.make_dialogs ? services.make_dialogs() : nullptr;
    if (dialogs) {
      if (auto picked = dialogs->pick_file("Select a file to upload")) out << *picked << '\n';
    }
    return 0;
  }
  if (o.has("--install-workflow")) {
    auto name = o.value("--install-workflow");
    if (!name || name->empty()) {
      out << "error: --install-workflow requires a workflow name\n";
      return 0;
    }
    const std::string label = o.value("--label").value_or("");
    auto r = finder::workflows::install_workflow(*name, label);
    if (!r) out << "error: " << r.error().message << '\n';
    else out << (*r ? "already_installed" : "installed") << '\n';
    return 0;
  }
  if (o.has("--uninstall-workflow")) {
    auto name = o.value("--uninstall-workflow");
    if (!name || name->empty()) {
      out << "error: --uninstall-workflow requires a workflow name\n";
      return 0;
    }
    auto r = finder::workflows::uninstall_workflow(*name);
    if (!r) out << "error: " << r.error().message << '\n';
    else out << (*r ? "not_installed" : "uninstalled") << '\n';
    return 0;
  }
  if (o.has("--send-to-fm")) {
    auto path = o.value("--send-to-fm");
    if (path && !path->empty()) finder::send_to_fm::run(*path);
    return 0;
  }

  records::LaunchOptions launch;
  if (args.size() > 1) {
    if (auto meta = read_silently(o, "--video-metadata", records::parse_video_metadata_args)) {
      if (services.run_video_metadata_mode) services.run_video_metadata_mode(std::move(*meta));
      return 0;
    }

    if (auto file = o.value("--install-whisper-tools")) {
      auto r = records::read_install_args(*file);
      if (!r) {
        err << "install-whisper: " << r.error().message << '\n';
        return 1;
      }
      launch.whisper_tools = std::move(*r);
    }
    if (auto file = o.value("--install-whisper-model")) {
      auto r = records::read_install_model_args(*file);
      if (!r) {
        err << "install-whisper-model: " << r.error().message << '\n';
        return 1;
      }
      launch.whisper_model = std::move(*r);
    }
    if (auto file = o.value("--whisper-transcribe")) {
      auto r = records::read_transcribe_args(*file);
      if (!r) {
        err << "whisper-transcribe: " << r.error().message << '\n';
        return 1;
      }
      launch.whisper_transcribe = std::move(*r);
    }

    launch.ffmpeg_tools = read_silently(o, "--install-ffmpeg-tools", records::parse_install_ffmpeg_tools_args);
    launch.transcode = read_silently(o, "--transcode", records::parse_transcode_args);
    launch.transcode_advanced = read_silently(o, "--transcode-advanced", records::parse_advanced_transcode_args);
    launch.s3_upload = read_silently(o, "--s3-upload", records::parse_s3_upload_args);
    launch.s3_download = read_silently(o, "--s3-download", records::parse_s3_download_args);
    launch.s3_clone = read_silently(o, "--s3-clone", records::parse_s3_clone_args);
    launch.s3_copy = read_silently(o, "--s3-copy", records::parse_s3_copy_args);
    launch.diag_target = o.value("--connection-diag");
    launch.wan_ip = o.value("--wan-ip");
  }

  out.flush();
  err.flush();
  return services.run_window_app ? services.run_window_app(std::move(launch)) : 0;
}

}  // namespace tolvo::helper::cli
