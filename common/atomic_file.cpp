#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace tolvo::common {
namespace {

std::unexpected<Error> sys_fail(int err) { return std::unexpected(error_from_errno(err)); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A temporary file that is removed again unless it was renamed into place.
class SiblingTemp {
 public:
  SiblingTemp(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  SiblingTemp(const SiblingTemp&) = delete;
  SiblingTemp& operator=(const SiblingTemp&) = delete;
  ~SiblingTemp() {
    if (!placed_) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Closes the file (a late write error surfaces here) and renames it.
  [[nodiscard]] Status place(const std::filesystem::path& target) {
    if (auto st = fd_.close(); !st) return st;
    if (::rename(path_.c_str(), target.c_str()) != 0) return sys_fail(errno);
    placed_ = true;
    return {};
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool placed_ = false;
};

}  // namespace

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  if (options.create_parents && target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return sys_fail(ec.value());
  }
  // A fresh random name opened exclusively: concurrent writers never share
  // it, a link planted there is not followed, and the kernel applies the
  // umask to the mode (asking for the umask would change it process-wide).
  UniqueFd fd;
  std::string tmp;
  for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return sys_fail(errno);
    static constexpr char kHex[] = "0123456789abcdef";
    tmp = target.string() + ".tmp-";
    for (const unsigned char b : random) {
      tmp += kHex[b >> 4];
      tmp += kHex[b & 0xF];
    }
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    static_cast<mode_t>(options.mode)));
    if (!fd.valid() && errno != EEXIST) return sys_fail(errno);
  }
  if (!fd.valid()) return sys_fail(EEXIST);
  SiblingTemp temp(std::move(tmp), std::move(fd));
  if (auto st = write_all(temp.fd(), bytes); !st) return st;
  // On disk before the rename, so a crash never leaves the name on an empty file.
  if (::fsync(temp.fd()) != 0) return sys_fail(errno);
  return temp.place(target);
}

Status write_json_atomic(const std::filesystem::path& target, const Json& value) {
  return write_file_atomic(target, dump_compact(value), {.create_parents = true, .mode = 0644});
}

Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                        const CopyFileOptions& options, CopyStep* failed_step) {
  CopyStep ignored;
  CopyStep& step = failed_step != nullptr ? *failed_step : ignored;
  step = CopyStep::kCopy;
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return sys_fail(errno);

  std::string name = (to.parent_path() / ("." + to.filename().string() + ".XXXXXX")).string();
  // mkostemp: O_CREAT | O_EXCL (never through a link), mode 0600 until set below.
  UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));
  if (!out.valid()) return sys_fail(errno);
  SiblingTemp temp(std::move(name), std::move(out));

  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    if (auto st = write_all(temp.fd(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
  }
  if (::fchmod(temp.fd(), static_cast<mode_t>(options.mode)) != 0) {
    step = CopyStep::kMode;
    return sys_fail(errno);
  }
  return temp.place(to);
}

namespace {

Result<std::string> read_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sys_fail(errno);
  return read_to_end(fd.get());
}

Result<std::string> read_regular_file(const std::filesystem::path& path) {
  // Not blocking in open(): a FIFO without a writer would otherwise hold the
  // caller there for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return sys_fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(Code::kInvalidArgument, "not a regular file");
  return read_to_end(fd.get());
}

}  // namespace tolvo::common
