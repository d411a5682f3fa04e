/*
 * Installs FFmpeg, FFprobe and FFplay into the managed tools folder, copied from Homebrew or
 * downloaded with curl, and ends the job with a result document. The entry normalises the mode and
 * takes one of two routes, which return the same details on success or the first error met. Tools
 * are installed one after another, so a failure or cancel at the second leaves the first in place.
 * The job's cancel token goes to the child processes and is also looked at before each tool.
 */
#include "helper/src/media/tools_install.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "common/atomic_file.h"
#include "common/clock.h"
#include "common/hashing.h"
#include "common/private_temp_dir.h"
#include "common/text.h"
#include "helper/src/jobs/install_timeouts.h"
#include "helper/src/jobs/progress_events.h"
#include "helper/src/media/argument_file.h"
#include "helper/src/media/media_jobs.h"
#include "helper/src/media/tool_binaries.h"
#include "platform/system/system.h"

namespace tolvo::helper::media {
namespace {

using records::InstallFfmpegToolsArgs;
using records::InstallToolUrls;

namespace fs = std::filesystem;
using common::Code;
using common::fail;
using common::Json;
using jobs::emit_install_progress;
using namespace std::chrono_literals;

constexpr const char* kCancelled = "cancelled";
constexpr const char* kDoneEvent = "upload:done";
// curl's exit code when a time-out ended the transfer.
constexpr int kCurlTimedOut = 28;

// One row per tool: Homebrew's file name, the name it gets in the managed folder, and the bar's
// value when its copy starts. The managed names have to match what resolve_tool_binary looks for,
// such as "FFmpeg".
struct BrewTool {
  const char* tool;
  const char* installed;
  double percent;
};
// Rows run in this order, so the percentages rise from the 56 of the step before towards the final
// 100.
constexpr std::array<BrewTool, 3> kBrewTools{{
    {"ffmpeg", "FFmpeg", 70},
    {"ffprobe", "FFprobe", 82},
    {"ffplay", "FFplay", 94},
}};

// The member pointers let one loop read a tool's address and digest out of the record; sha256_key
// is the name quoted when that digest is malformed.
struct DownloadTool {
  const char* installed;
  std::string InstallToolUrls::*url;
  std::optional<std::string> InstallToolUrls::*sha256;
  const char* sha256_key;
  double percent;
};
// A row's index is also its index in the address and digest arrays of via_urls.
const std::array<DownloadTool, 3> kDownloadTools{{
    {"FFmpeg", &InstallToolUrls::ffmpeg, &InstallToolUrls::ffmpeg_sha256, "ffmpeg_sha256", 24},
    {"FFprobe", &InstallToolUrls::ffprobe, &InstallToolUrls::ffprobe_sha256, "ffprobe_sha256", 52},
    {"FFplay", &InstallToolUrls::ffplay, &InstallToolUrls::ffplay_sha256, "ffplay_sha256", 80},
}};

// Text for JSON and messages, where bytes that are not UTF-8 are replaced. File operations use the
// path itself.
std::string shown(const fs::path& p) { return common::utf8_lossy(p.string()); }

// Links are followed, so a link in a bin folder counts when its target exists and a dangling one
// does not. Neither the file type nor the execute permission is looked at.
bool metadata_readable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool cancelled(const common::CancelToken* token) { return token != nullptr && token->is_cancelled(); }

// "source" points at a string literal, so nothing owns it; "tools" maps each installed name to its
// full path.
struct InstallDetails {
  fs::path install_dir;
  Json tools = Json::object();
  const char* source;
};

Json details_json(const InstallDetails& d) {
  return Json{{"install_dir", shown(d.install_dir)}, {"tools", d.tools}, {"source", d.source}};
}

// Borrows the job's context and its token, so it must not outlive the job. Its two public methods
// are alternatives: each does a complete install.
class ToolsInstaller {
 public:
  explicit ToolsInstaller(jobs::JobContext& context) : context_(context), token_(&context.token()) {}

  [[nodiscard]] common::Result<InstallDetails> via_brew() {
    // The bare name is kept when neither usual place has brew, leaving the lookup to the process
    // start. The Apple silicon location is tried before the Intel one.
    std::string brew = "brew";
    for (const char* candidate : {"/opt/homebrew/bin/brew", "/usr/local/bin/brew"}) {
      if (metadata_readable(candidate)) {
        brew = candidate;
        break;
      }
    }
    emit_install_progress(context_, "Installing ffmpeg via Homebrew", 12);
    if (auto st = brew_install(brew); !st) return std::unexpected(st.error());

    emit_install_progress(context_, "Resolving installed binaries", 56);
    auto prefix_run = run_output_with_cancel({brew, "--prefix"}, token_);
    if (!prefix_run) return std::unexpected(prefix_run.error());
    // A non-zero exit or blank output leaves this unset, and the fixed folders below are searched
    // alone. A failed start or a cancel has already ended the install.
    std::optional<fs::path> prefix;
    if (prefix_run->status.success()) {
      const std::string text(common::trim_unicode_whitespace(common::utf8_lossy(prefix_run->out)));
      if (!text.empty()) prefix = fs::path(text);
    }

    auto dir = managed_tools_bin_dir();
    if (!dir) return std::unexpected(dir.error());
    InstallDetails details{*dir, Json::object(), "brew"};
    for (const auto& row : kBrewTools) {
      if (cancelled(token_)) return fail(Code::kCancelled, kCancelled);
      emit_install_progress(context_, std::string("Installing ") + row.installed, row.percent);
      // Brew's own prefix comes first: prefix "/opt/custom" gives "/opt/custom/bin/ffmpeg", then
      // the two fixed folders. With a standard prefix one path is looked at twice, to no effect.
      std::vector<fs::path> candidates;
      if (prefix) candidates.push_back(*prefix / "bin" / row.tool);
      candidates.push_back(fs::path("/opt/homebrew/bin") / row.tool);
      candidates.push_back(fs::path("/usr/local/bin") / row.tool);
      std::optional<fs::path> source;
      for (const auto& c : candidates) {
        if (metadata_readable(c)) {
          source = c;
          break;
        }
      }
      if (!source) {
        return fail(Code::kNotFound, std::string("Homebrew installed ffmpeg, but ") + row.tool + " was not found");
      }
      const fs::path destination = *dir / row.installed;
      // The managed folder gets a copy, so later changes Homebrew makes to its own file do not
      // reach it.
      if (auto st = install_copy_binary(*source, destination); !st) return std::unexpected(st.error());
      details.tools[row.installed] = shown(destination);
    }
    return details;
  }

  // Checks the whole record before it creates a folder or fetches a byte, so a malformed third
  // entry cannot leave two tools installed. The downloads then go through fetch, optional digest
  // check and copy, one tool at a time.
  [[nodiscard]] common::Result<InstallDetails> via_urls(const std::optional<InstallToolUrls>& urls) {
    if (!urls) return fail(Code::kInvalidArgument, R"(urls mode requires {"ffmpeg":"...","ffprobe":"...","ffplay":"..."})");
    std::array<std::string, 3> addresses;
    std::array<std::optional<std::string>, 3> digests;
    for (std::size_t i = 0; i < kDownloadTools.size(); ++i) {
      addresses[i] = std::string(common::trim_unicode_whitespace((*urls).*(kDownloadTools[i].url)));
    }
    // A separate pass, so a blank address is reported ahead of a wrong scheme, wherever the two
    // stand in the list.
    for (const auto& a : addresses) {
      if (a.empty()) return fail(Code::kInvalidArgument, "urls mode requires ffmpeg, ffprobe, and ffplay URLs");
    }
    for (const auto& a : addresses) {
      if (!a.starts_with("https://")) {
        return fail(Code::kInvalidArgument, "urls mode requires https:// URLs for ffmpeg, ffprobe, and ffplay");
      }
    }
    for (std::size_t i = 0; i < kDownloadTools.size(); ++i) {
      const auto& given = (*urls).*(kDownloadTools[i].sha256);
      // Without a digest the check after the download is skipped. One that is present but blank is
      // refused, having no characters where 64 are required.
      if (!given) continue;
      const std::string digest(common::trim_unicode_whitespace(*given));
      if (!common::is_sha256_hex(digest)) {
        return fail(Code::kInvalidArgument,
                    std::string(kDownloadTools[i].sha256_key) + " must be 64 hexadecimal characters");
      }
      // The comparison after the download is exact, so letter case is levelled here.
      digests[i] = common::ascii_lower(digest);
    }

    auto dir = managed_tools_bin_dir();
    if (!dir) return std::unexpected(dir.error());
    auto temp = make_download_dir();
    if (!temp) return std::unexpected(temp.error());

    // Read once, so the three downloads and the time-out message use the same limits.
    const jobs::InstallTimeouts timeouts = jobs::install_timeouts();
    InstallDetails details{*dir, Json::object(), "urls"};
    for (std::size_t i = 0; i < kDownloadTools.size(); ++i) {
      const auto& row = kDownloadTools[i];
      if (cancelled(token_)) return fail(Code::kCancelled, kCancelled);
      emit_install_progress(context_, std::string("Downloading ") + row.installed, row.percent);
      const fs::path download = *temp / row.installed;
      // Every transcode runs what lands here: the transfer stays on HTTPS,
      // redirects included, with no setting of the user's (-q: no .curlrc,
      // whose "insecure" would turn certificate checks off) and the address
      // taken as written (--globoff: "{a,b}" or "[1-3]" would be several).
      // A server that stops sending ends the download (curl: under 1 byte a
      // second for the whole stall time-out).
      auto run = run_output_with_cancel({"curl",
                                         "-q",
                                         "--globoff",
                                         "--fail",
                                         "--location",
                                         "--silent",
                                         "--show-error",
                                         "--proto",
                                         "=https",
                                         "--proto-redir",
                                         "=https",
                                         "--connect-timeout",
                                         std::to_string(timeouts.connect.count()),
                                         "--speed-limit",
                                         "1",
                                         "--speed-time",
                                         std::to_string(timeouts.stall.count()),
                                         "--output",
                                         download.string(),
                                         addresses[i]},
                                        token_);
      // Covers a failed start, failed output collection and a cancel; curl's own failures show in
      // the exit status below.
      if (!run) return std::unexpected(run.error());
      if (!run->status.success()) {
        std::string message = std::string("download ") + row.installed + " failed: ";
        // The code counts only after a normal exit, hence the signal test. Curl gives the same
        // code for a connection that took too long and for a stalled transfer, so the message
        // names both limits.
        if (!run->status.signaled && run->status.code == kCurlTimedOut) {
          message += "no connection within " + jobs::seconds_text(timeouts.connect) + " or no data for " +
                     jobs::seconds_text(timeouts.stall) + " from " + addresses[i] + ": ";
        }
        return fail(Code::kUnavailable, message + stderr_preview(run->err));
      }
      // Done before the copy, so a file with the wrong digest stays in the download folder and
      // does not replace an installed tool.
      if (digests[i]) {
        auto actual = common::sha256_file_hex(download);
        if (!actual) {
          return fail(Code::kDataLoss, std::string("verify ") + row.installed + " failed: " + actual.error().message);
        }
        if (*actual != *digests[i]) {
          return fail(Code::kDataLoss, std::string("verify ") + row.installed + " failed: SHA-256 mismatch (expected " +
                                           *digests[i] + ", got " + *actual + ")");
        }
      }
      const fs::path destination = *dir / row.installed;
      // Curl creates its output without execute permission; the copy sets mode 0755.
      if (auto st = install_copy_binary(download, destination); !st) return std::unexpected(st.error());
      details.tools[row.installed] = shown(destination);
    }
    return details;
  }

 private:
  // Sends both outputs to /dev/null instead of capturing them, so capture_output serves here to
  // wait for the end and to act on a cancel. A failed install is therefore reported with a fixed
  // text.
  [[nodiscard]] common::Status brew_install(const std::string& brew) {
    common::ProcessSpec spec;
    spec.argv = {brew, "install", "ffmpeg"};
    spec.in = common::StdStream::kInherit;
    spec.out = common::StdStream::kNull;
    spec.err = common::StdStream::kNull;
    auto started = common::ChildProcess::start(spec);
    if (!started) return fail(started.error().code, "spawn failed: " + started.error().message);
    auto run = common::capture_output(*started, {.cancel = token_});
    if (!run) return fail(run.error().code, "wait failed: " + run.error().message);
    if (run->cancelled) return fail(Code::kCancelled, kCancelled);
    if (!run->status.success()) return fail(Code::kFailedPrecondition, "brew install ffmpeg failed");
    return {};
  }

  // A private folder (0700, unpredictable name) in the system temporary folder.
  [[nodiscard]] static common::Result<fs::path> make_download_dir() {
    const fs::path base = platform::system::temp_dir();
    std::error_code ec;
    // A base folder that already exists is not an error here.
    fs::create_directories(base, ec);
    if (ec) return fail(Code::kInternal, "create temp dir failed: " + ec.message());
    auto dir = common::PrivateTempDir::create(
        base, "tolvo_install_ffmpeg_tools_" + common::to_decimal(common::now_unix_ms()) + "_");
    if (!dir) return fail(Code::kInternal, "create temp dir failed: " + dir.error().message);
    // Never removed: after a failed install the downloads stay for a look.
    return dir->release();
  }

  jobs::JobContext& context_;
  const common::CancelToken* token_;
};

// Success and failure share "mode", "result_path", "ok", "status" and "message"; "details" is
// added on success alone.
Json result_document(const std::string& mode, const std::string& result_path,
                     const common::Result<InstallDetails>& outcome) {
  Json doc{{"mode", mode}, {"result_path", result_path}};
  if (outcome) {
    doc["ok"] = true;
    doc["status"] = "done";
    doc["message"] = "FFmpeg tools installed";
    doc["details"] = details_json(*outcome);
  } else {
    // Decided by the error code, not by the message text, so the code has to survive each return
    // on the way here.
    const bool was_cancelled = outcome.error().code == Code::kCancelled;
    doc["ok"] = false;
    doc["status"] = was_cancelled ? "cancelled" : "error";
    doc["message"] = outcome.error().message;
  }
  return doc;
}

// The job's result document at "result_path" (folders created), also sent
// with the done event.
jobs::JobEnding install_ending(const InstallFfmpegToolsArgs& args, Json doc) {
  return jobs::result_ending(kDoneEvent, std::move(doc), args.result_path, true);
}

// An install that failed outside its own steps.
jobs::JobEnding internal_error_ending(const InstallFfmpegToolsArgs& args, const std::string& message) {
  // The arguments still hold the mode as given, so it is normalised again: " URLS " appears as
  // "urls", as in the ordinary document.
  return install_ending(args, Json{{"mode", normalise_install_mode(args.mode)},
                                   {"ok", false},
                                   {"status", "error"},
                                   {"message", message},
                                   {"result_path", args.result_path}});
}

}  // namespace

// Turns the path that managed_tools_bin_path merely names into a folder on disk, missing parents
// included; one that already exists counts as success.
common::Result<fs::path> managed_tools_bin_dir() {
  const fs::path dir = managed_tools_bin_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Code::kInternal, "create managed tools dir failed: " + ec.message());
  return dir;
}

// Looks for the source first, so a missing one gets its own message. On failure the step set by
// the copy tells a permission error from a copying error.
common::Status install_copy_binary(const fs::path& source, const fs::path& destination) {
  const std::string src = shown(source);
  const std::string dst = shown(destination);
  if (!metadata_readable(source)) return fail(Code::kNotFound, "source binary missing: " + src);
  common::CopyStep step = common::CopyStep::kCopy;
  auto copied = common::copy_file_atomic(source, destination, {.mode = 0755}, &step);
  if (copied) return {};
  if (step == common::CopyStep::kMode) return fail(Code::kInternal, "chmod " + dst + " failed: " + copied.error().message);
  return fail(Code::kInternal, "copy " + src + " -> " + dst + " failed: " + copied.error().message);
}

// " Brew " gives "brew" and blank text also gives "brew". An unknown word is returned lowered, and
// it is left to the caller to refuse it.
std::string normalise_install_mode(std::string_view mode) {
  std::string out = common::ascii_lower(common::trim_unicode_whitespace(mode));
  return out.empty() ? "brew" : out;
}

void run_install_ffmpeg_tools_mode(InstallFfmpegToolsArgs args, jobs::JobContext& context) {
  delete_argument_file(args.args_path, args.argument_file);
  jobs::wait_for_page(context);
  emit_install_progress(context, "Preparing install", 3);
  const std::string mode = normalise_install_mode(args.mode);
  ToolsInstaller installer(context);
  // Starts as the error for an unknown mode; a known mode overwrites it, so anything else falls
  // through both tests with this error intact.
  common::Result<InstallDetails> outcome = fail(Code::kInvalidArgument, R"(mode must be "brew" or "urls")");
  if (mode == "brew") outcome = installer.via_brew();
  if (mode == "urls") outcome = installer.via_urls(args.urls);
  // Sent on success alone; a failed or cancelled install leaves the bar at its last step. All
  // three outcomes then end through the same finish_job call.
  if (outcome) emit_install_progress(context, "Installation complete", 100);
  jobs::finish_job(context, install_ending(args, result_document(mode, args.result_path, outcome)));
}

// Pairs the job with the ending used when it fails outside its own steps, so both ways out write
// to the same result path.
jobs::Job<InstallFfmpegToolsArgs> ffmpeg_tools_job() {
  return {run_install_ffmpeg_tools_mode, internal_error_ending};
}

}  // namespace tolvo::helper::media
