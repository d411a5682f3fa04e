#include "extension/mount/staging_folder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace tolvo::extension::mount {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "tolvo-mount-";
// mkdtemp's six characters after the pid and its dash.
constexpr std::size_t kUniqueLength = 6;

// A process may still run unless the system says there is none: one of
// another user's answers EPERM.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

common::Result<common::PrivateTempDir> make_staging_folder(const fs::path& temp_dir) {
  return common::PrivateTempDir::create(temp_dir, std::string(kPrefix) + std::to_string(::getpid()) + "-");
}

std::optional<pid_t> staging_folder_owner(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != kUniqueLength) return std::nullopt;
  pid_t pid = 0;
  const auto digits = name.substr(0, dash);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::size_t remove_abandoned_staging_folders(const fs::path& temp_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = staging_folder_owner(it->path().filename().string());
    if (!owner || *owner == ::getpid()) continue;
    // A real folder of this user only: never a link, never someone else's.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (!process_gone(*owner)) continue;
    std::error_code gone;
    if (fs::remove_all(it->path(), gone) != static_cast<std::uintmax_t>(-1) && !gone) ++removed;
  }
  return removed;
}

}  // namespace tolvo::extension::mount
