#include "helper/src/media/tool_binaries.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "helper/src/media/utf8_text.h"
#include "platform/system/system.h"

namespace tolvo::helper::media {
namespace {

namespace fs = std::filesystem;
using common::Code;
using common::fail;

constexpr std::size_t kPreviewBytes = 1200;
constexpr int kPollMs = 200;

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string system_text(int err) { return std::generic_category().message(err); }

}  // namespace

fs::path managed_tools_bin_path() {
  const char* home = std::getenv("HOME");
  fs::path base = home != nullptr ? fs::path(home) / "Library" / "Application Support"
                                  : platform::system::temp_dir();
  return base / "fm_tolvo_plugin" / "tools" / "bin";
}

std::string resolve_tool_binary(const std::optional<std::string>& explicit_path, std::string_view tool) {
  if (explicit_path) {
    const std::string_view trimmed = trim_space(*explicit_path);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::vector<fs::path> folders{managed_tools_bin_path()};
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    folders.push_back(exe->parent_path());
    folders.push_back(exe->parent_path() / "bin");
  }
  for (const auto& folder : folders) {
    const fs::path candidate = folder / std::string(tool);
    if (exists_following_links(candidate)) return lossy_utf8(candidate.string());
  }
  // Platform adaptation: macOS volumes are case-insensitive by default, so the
  // bare "FFmpeg" finds Homebrew's "ffmpeg" on the search path there. On a
  // case-sensitive file system (Linux) the distribution installs lower-case
  // names only, so the lower-case name is tried when the exact one is absent.
  const std::string bare(tool);
  if (!on_search_path(bare)) {
    std::string lower = ascii_lower(tool);
    if (lower != bare && on_search_path(lower)) return lower;
  }
  return bare;
}

common::Result<bool> child_has_ended(const common::ChildProcess& child) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(Code::kInternal, system_text(errno));
  }
  return info.si_pid != 0;
}

common::Result<ToolOutput> run_output_with_cancel(const std::vector<std::string>& argv,
                                                  const common::CancelToken* token) {
  common::ProcessSpec spec;
  spec.argv = argv;
  spec.in = common::StdStream::kInherit;
  spec.out = common::StdStream::kPipe;
  spec.err = common::StdStream::kPipe;
  auto started = common::ChildProcess::start(spec);
  if (!started) return fail(started.error().code, "spawn failed: " + started.error().message);
  common::ChildProcess child = std::move(*started);

  ToolOutput output;
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&output.out, &output.err};
  char buf[8192];

  // Reads what is ready within `timeout_ms`; marks a stream closed at its end.
  auto pump = [&](int timeout_ms) -> common::Status {
    pollfd p[2];
    int idx[2] = {-1, -1};
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        idx[i] = static_cast<int>(n);
        p[n++] = {fds[i], POLLIN, 0};
      }
    }
    const int pr = poll(p, n, timeout_ms);
    if (pr < 0) {
      if (errno == EINTR) return {};
      return fail(Code::kInternal, system_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (idx[i] < 0 || (p[idx[i]].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t r = read(fds[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0) {
        fds[i] = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        return fail(Code::kInternal, system_text(errno));
      }
    }
    return {};
  };

  while (true) {
    if (token != nullptr && token->is_cancelled()) {
      child.kill();
      (void)child.wait();
      return fail(Code::kCancelled, "cancelled");
    }
    auto ended = child_has_ended(child);
    if (!ended) return fail(ended.error().code, "wait failed: " + ended.error().message);
    if (*ended) break;
    // Draining while waiting keeps a chatty child from stalling on a full pipe.
    if (auto st = pump(kPollMs); !st) return fail(st.error().code, "collect output failed: " + st.error().message);
  }
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (auto st = pump(-1); !st) return fail(st.error().code, "collect output failed: " + st.error().message);
  }
  auto status = child.wait();
  if (!status) return fail(status.error().code, "collect output failed: " + status.error().message);
  output.status = *status;
  return output;
}

std::string stderr_preview(std::string_view stderr_bytes) {
  const std::string text = lossy_utf8(stderr_bytes);
  const std::string_view trimmed = trim_space(text);
  if (trimmed.empty()) return "no stderr output";
  if (trimmed.size() <= kPreviewBytes) return std::string(trimmed);
  return std::string(utf8_prefix(trimmed, kPreviewBytes)) + "...";
}

}  // namespace tolvo::helper::media
