/*
 * Closes owned descriptors exactly where ownership ends, with -1 marking an owner that holds
 * nothing.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvo::common {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Moving onto itself must leave the descriptor open and owned.
  if (this != &other) reset(std::exchange(other.fd_, -1));
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) (void)::close(old);
}

Status UniqueFd::close(ErrnoText text) {
  if (fd_ < 0) return {};
  // Ownership ends before the call, so even after a failed close the destructor does not close
  // that number again.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(error_from_errno(errno, text));
  return {};
}

Result<PipeFds> make_pipe(int flags) {
  int fds[2];
  if (::pipe2(fds, flags | O_CLOEXEC) != 0) return std::unexpected(error_from_errno(errno));
  return PipeFds{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace tolvo::common
