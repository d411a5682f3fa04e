#include "common/atomic_file.h"

#include <fcntl.h>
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
  std::string pattern = target.string() + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return std::unexpected(sys_error(errno));
  const std::string tmp(name.data());

  auto abandon = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    return std::unexpected(sys_error(err));
  };

  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, static_cast<mode_t>(options.mode) & ~mask) != 0) return abandon(errno);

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
