/*
 * Copies the source in 64 KiB pieces into a temporary file beside the target, then renames it into
 * place. A failure once that file exists removes it and leaves the target as it was.
 */
#include "bridge/src/core/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tolvo::bridge {
namespace {

std::unexpected<Error> sys_fail(int err) {
  return general(Code::kUnavailable, std::generic_category().message(err));
}

struct Fd {
  // -1 means nothing to close; it is set again after an explicit close so that the destructor does
  // not close twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd in;
  in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return sys_fail(errno);

  // For "a.txt" this is ".a.txt.XXXXXX". Staying in the target's folder matters because rename
  // cannot cross file systems.
  std::string tmpl = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  Fd out;
  out.fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (out.fd < 0) return sys_fail(errno);
  const std::string tmp(name.data());
  // Takes errno as an argument, so the value is captured before unlink can overwrite it.
  auto cleanup_fail = [&tmp](int err) {
    ::unlink(tmp.c_str());
    return sys_fail(err);
  };

  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup_fail(errno);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      // write may accept fewer bytes than asked, hence the loop over the rest.
      const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return cleanup_fail(errno);
      }
      done += w;
    }
  }
  // mkstemp makes the file private (0600); give it the usual mode of a file.
  ::fchmod(out.fd, 0644);
  // Checked because a delayed write error may surface only at close.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return cleanup_fail(errno);
  }
  out.fd = -1;
  if (::rename(tmp.c_str(), to.c_str()) != 0) return cleanup_fail(errno);
  return {};
}

}  // namespace tolvo::bridge
