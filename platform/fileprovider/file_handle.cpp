#include "platform/fileprovider/file_handle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvo::platform::fileprovider {

std::optional<NSFileHandle> NSFileHandle::forAppendingAtPath(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::nullopt;
  return NSFileHandle(fd, true);
}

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
