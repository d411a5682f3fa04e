/*
 * Runs file operations through POSIX calls and std::filesystem, and looks up the user's folders in
 * the environment first. Failures come back as an NSError built from the errno value and the path
 * the caller passed, while fileExists and createFile answer only true or false. The functions
 * share no state, so the file system alone links one call to the next.
 */
#include "platform/fileprovider/file_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/unique_fd.h"
#include "platform/fileprovider/process_info.h"

namespace tolvo::platform::fileprovider {
namespace {

// Numbers from other categories are not errno values, so they become EIO instead of being misread.
int errno_of(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? ec.value()
             : EIO;
}

}  // namespace

std::filesystem::path FileManager::homeDirectoryForCurrentUser() {
  if (auto home = ProcessInfo::environmentValue("HOME"); home && !home->empty()) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    // pw_dir points into buffer, so the path is built from it before buffer goes out of scope.
    return found->pw_dir;
  }
  return "/";
}

std::filesystem::path FileManager::temporaryDirectory() {
  if (auto tmp = ProcessInfo::environmentValue("TMPDIR"); tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

NSResult<void> FileManager::createDirectory(const std::filesystem::path& url, bool withIntermediateDirectories,
                                            std::optional<mode_t> posixPermissions) {
  const mode_t mode = posixPermissions.value_or(0777);
  std::filesystem::path target = url.lexically_normal();
  // A trailing slash leaves an empty last part: "/x/b/" becomes "/x/b", so the walk below does not
  // visit the same folder twice.
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();
  // The folders to make, deepest first: the target and, with intermediates,
  // every missing folder above it.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = target; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(NSError::fileWriteError(missing.empty() ? EEXIST : ENOTDIR, url));
      break;
    }
    if (errno != ENOENT) return std::unexpected(NSError::fileWriteError(errno, url));
    missing.push_back(at);
    // Without intermediates only the target is listed, and mkdir reports ENOENT for a missing
    // parent. The root is its own parent, so the second test ends the walk there.
    if (!withIntermediateDirectories || at == at.parent_path()) break;
  }
  // Parents come first: for "/a/b/c" with only "/a" present the list holds c, then b, and b is
  // made before c. A failure leaves the folders already made in place.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    // Saved first, because the stat below can overwrite errno.
    const int err = errno;
    struct stat st {};
    // Made by someone else meanwhile: as good as made here.
    if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(NSError::fileWriteError(err, url));
  }
  return {};
}

bool FileManager::fileExists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool FileManager::createFile(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd.valid() && fd.close().has_value();
}

NSResult<void> FileManager::removeItem(const std::filesystem::path& url) {
  std::error_code ec;
  const auto removed = std::filesystem::remove_all(url, ec);
  if (ec) return std::unexpected(NSError::fileWriteError(errno_of(ec), url));
  // remove_all reports a missing path as zero removals without an error, so that case is turned
  // into ENOENT here.
  if (removed == 0) return std::unexpected(NSError::fileWriteError(ENOENT, url));
  return {};
}

NSResult<std::string> FileManager::contents(const std::filesystem::path& url) {
  const common::UniqueFd fd(::open(url.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(NSError::fileReadError(errno, url));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(NSError::fileReadError(errno, url));
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

NSResult<URLResourceValues> FileManager::resourceValues(const std::filesystem::path& url) {
  struct stat st {};
  if (::lstat(url.c_str(), &st) != 0) return std::unexpected(NSError::fileReadError(errno, url));
  URLResourceValues values;
  values.isRegularFile = S_ISREG(st.st_mode);
  values.isDirectory = S_ISDIR(st.st_mode);
  // A symbolic link is neither kind under lstat, so both flags stay false and the size stays
  // unset.
  if (values.isRegularFile) values.fileSize = static_cast<std::uint64_t>(st.st_size);
  return values;
}

}  // namespace tolvo::platform::fileprovider
