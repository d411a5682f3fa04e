/*
 * Ties a folder's life to an object through path_: a non-empty path means this object owns the
 * folder, an empty one that nothing is left to clean. Moving from it, release() and clean_up() all
 * empty the path, so two objects never clean up the same folder.
 */
#include "common/private_temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace tolvo::common {

Result<PrivateTempDir> PrivateTempDir::create(const std::filesystem::path& parent, std::string_view prefix,
                                              Cleanup cleanup, ErrnoText text) {
  // mkdtemp: mode 0700 (before the umask), a name no one else has.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(error_from_errno(errno, text));
  return PrivateTempDir(std::move(pattern), cleanup);
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::exchange(other.path_, {})), cleanup_(other.cleanup_) {}

PrivateTempDir& PrivateTempDir::operator=(PrivateTempDir&& other) noexcept {
  if (this != &other) {
    clean_up();
    path_ = std::exchange(other.path_, {});
    cleanup_ = other.cleanup_;
  }
  return *this;
}

PrivateTempDir::~PrivateTempDir() { clean_up(); }

void PrivateTempDir::clean_up() noexcept {
  if (path_.empty()) return;
  if (cleanup_ == Cleanup::kRemoveIfEmpty) {
    remove_if_empty();
  } else {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a noexcept function.
    std::filesystem::remove_all(path_, ec);
  }
  path_.clear();
}

void PrivateTempDir::remove_if_empty() const noexcept {
  // rmdir itself refuses a folder that still holds something, so no separate check is needed.
  if (!path_.empty()) (void)::rmdir(path_.c_str());
}

std::filesystem::path PrivateTempDir::release() noexcept { return std::exchange(path_, {}); }

}  // namespace tolvo::common
