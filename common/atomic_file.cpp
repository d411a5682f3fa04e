#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace tolvo::common {
namespace {

Error sys_error(int err) {
  const Code code = (err == ENOENT)                  ? Code::kNotFound
                    : (err == EACCES || err == EPERM) ? Code::kPermissionDenied
                                                      : Code::kInternal;
  return Error{code, std::generic_category().message(err)};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  if (options.create_parents && target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(sys_error(ec.value()));
  }
  // A fresh random name opened exclusively: concurrent writers never share
  // it, a link planted there is not followed, and the kernel applies the
  // umask to the mode (asking for the umask would change it process-wide).
  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return std::unexpected(sys_error(errno));
    static constexpr char kHex[] = "0123456789abcdef";
    tmp = target.string() + ".tmp-";
    for (const unsigned char b : random) {
      tmp += kHex[b >> 4];
      tmp += kHex[b & 0xF];
    }
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(options.mode));
    if (fd < 0 && errno != EEXIST) return std::unexpected(sys_error(errno));
  }
  if (fd < 0) return std::unexpected(sys_error(EEXIST));

  auto abandon = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    return std::unexpected(sys_error(err));
  };

  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // On disk before the rename, so a crash never leaves the name on an empty file.
  if (fsync(fd) != 0) return abandon(errno);
  if (close(fd) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(sys_error(err));
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return std::unexpected(sys_error(err));
  }
  return {};
}

Status write_json_atomic(const std::filesystem::path& target, const Json& value) {
  return write_file_atomic(target, dump_compact(value), {.create_parents = true, .mode = 0644});
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      return std::unexpected(sys_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace tolvo::common
