// The folders of "File Provider Storage" that hold the local copies of files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "extension/extension_logger.h"
#include "extension/file_provider_extension.h"
#include "platform/fileprovider/file_manager.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

constexpr mode_t kPrivateFolder = 0700;

std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) out.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

fp::NSError refused(int errno_value, const fs::path& where, std::string reason) {
  fp::NSError e = fp::NSError::fileWriteError(errno_value, where);
  e.setLocalizedFailureReason(std::move(reason));
  return e;
}

}  // namespace

fp::NSResult<void> FileProviderExtension::prepareLocalFolder(std::string_view path) {
  const fs::path storage = localHydratedURL("");
  if (auto made = fp::FileManager::createDirectory(storage, true, kPrivateFolder); !made) {
    return std::unexpected(made.error());
  }
  std::vector<std::string> folders = segments_of(path);
  if (!folders.empty()) folders.pop_back();  // the file's own name

  // Each level is opened relative to the one above and never through a link,
  // so nothing here reaches outside the storage folder, whatever stands in it.
  common::UniqueFd at(::open(storage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) return std::unexpected(fp::NSError::fileWriteError(errno, storage));
  fs::path where = storage;
  for (const std::string& name : folders) {
    where /= name;
    if (name == "." || name == "..") {
      return std::unexpected(refused(EINVAL, where, "a path segment cannot be \".\" or \"..\""));
    }
    auto open_folder = [&] {
      return common::UniqueFd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    common::UniqueFd next = open_folder();
    if (!next.valid()) {
      const int err = errno;
      if (err == ENOTDIR || err == ELOOP) {
        struct stat st {};
        if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(fp::NSError::fileWriteError(errno, where));
        }
        if (!S_ISREG(st.st_mode)) {
          return std::unexpected(
              refused(ENOTDIR, where, "a link or special file stands where the local copy needs a folder"));
        }
        // The bucket holds a folder where this file was downloaded from: the
        // file is a copy of what the bucket no longer has, not the user's.
        if (::unlinkat(at.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
          return std::unexpected(fp::NSError::fileWriteError(errno, where));
        }
        TolvoExtensionLogger::log("removed the earlier local copy at " + where.string() + " for a folder", "fetch");
      } else if (err != ENOENT) {
        return std::unexpected(fp::NSError::fileWriteError(err, where));
      }
      if (::mkdirat(at.get(), name.c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
        return std::unexpected(fp::NSError::fileWriteError(errno, where));
      }
      next = open_folder();
      if (!next.valid()) return std::unexpected(fp::NSError::fileWriteError(errno, where));
    }
    at = std::move(next);
  }
  return {};
}

}  // namespace tolvo::extension
