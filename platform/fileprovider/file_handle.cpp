#include "platform/fileprovider/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tolvo::platform::fileprovider {

std::optional<NSFileHandle> NSFileHandle::forAppendingAtPath(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for writing would otherwise wait for a reader
  // for ever; it has no effect on the regular file that is kept.
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return NSFileHandle(fd.release(), true);
}

bool NSFileHandle::seekToEndOfFile() { return ::lseek(fd_, 0, SEEK_END) >= 0; }

NSFileHandle NSFileHandle::standardError() { return NSFileHandle(STDERR_FILENO, false); }

bool NSFileHandle::write(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tolvo::platform::fileprovider
