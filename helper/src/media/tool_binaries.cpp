#include "helper/src/media/tool_binaries.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/text.h"
#include "platform/system/system.h"

namespace tolvo::helper::media {
namespace {

namespace fs = std::filesystem;
using common::Code;
using common::fail;

constexpr std::size_t kPreviewBytes = 1200;

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether `name` is an executable file in a folder of $PATH.
bool on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

fs::path managed_tools_bin_path() {
  // An empty HOME still counts as set here (a relative folder), unlike in home_dir().
  const auto home = platform::system::home_variable();
  fs::path base = home ? fs::path(*home) / "Library" / "Application Support" : platform::system::temp_dir();
  return base / "fm_tolvo_plugin" / "tools" / "bin";
}

std::string resolve_tool_binary(const std::optional<std::string>& explicit_path, std::string_view tool) {
  if (explicit_path) {
    const std::string_view trimmed = common::trim_unicode_whitespace(*explicit_path);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::vector<fs::path> folders{managed_tools_bin_path()};
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    folders.push_back(exe->parent_path());
    folders.push_back(exe->parent_path() / "bin");
  }
  for (const auto& folder : folders) {
    const fs::path candidate = folder / std::string(tool);
    if (exists_following_links(candidate)) return common::utf8_lossy(candidate.string());
  }
  // Platform adaptation: macOS volumes are case-insensitive by default, so the
  // bare "FFmpeg" finds Homebrew's "ffmpeg" on the search path there. On a
  // case-sensitive file system (Linux) the distribution installs lower-case
  // names only, so the lower-case name is tried when the exact one is absent.
  const std::string bare(tool);
  if (!on_search_path(bare)) {
    std::string lower = common::ascii_lower(tool);
    if (lower != bare && on_search_path(lower)) return lower;
  }
  return bare;
}

common::Result<common::CapturedRun> run_output_with_cancel(const std::vector<std::string>& argv,
                                                           const common::CancelToken* token) {
  auto started = common::ChildProcess::start({.argv = argv, .in = common::StdStream::kInherit});
  if (!started) return fail(started.error().code, "spawn failed: " + started.error().message);
  auto run = common::capture_output(*started, {.cancel = token});
  if (!run) return fail(run.error().code, "collect output failed: " + run.error().message);
  if (run->cancelled) return fail(Code::kCancelled, "cancelled");
  return run;
}

std::string stderr_preview(std::string_view stderr_bytes) {
  const std::string text = common::utf8_lossy(stderr_bytes);
  const std::string_view trimmed = common::trim_unicode_whitespace(text);
  if (trimmed.empty()) return "no stderr output";
  if (trimmed.size() <= kPreviewBytes) return std::string(trimmed);
  return std::string(common::utf8_prefix(trimmed, kPreviewBytes)) + "...";
}

}  // namespace tolvo::helper::media
