#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace tolvo::common {
namespace {

std::unexpected<Error> sys_fail(int err, ErrnoText text = ErrnoText::kDescription) {
  return std::unexpected(error_from_errno(err, text));
}

// Asks the kernel to start writing a range of the file out, without waiting.
// Nothing is reported: a failed write-out is still kept for the flush, which
// reports it (only a call that waits would consume it).
void start_writeback(int fd, off_t from, off_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd, from, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)length;
#endif
}

// Content of tens of megabytes would otherwise wait in memory until the flush
// before the rename, which then waits for the disk to take all of it at once
// (about 40 ms for 50 MB on our machines). Once a few MiB are written, the
// disk starts on them while the rest is still being made: each finished range
// is handed to it without waiting, and a thread of its own flushes what has
// been written so far, again whenever more is there, so that the flush before
// the rename waits mostly for the tail. Smaller files never reach the step and
// are written exactly as before; the flush before the rename always runs.
class EarlyFlush {
 public:
  explicit EarlyFlush(int fd) : fd_(fd) {}
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;
  ~EarlyFlush() { (void)finish(); }

  void wrote(std::size_t n) {
    written_ += static_cast<off_t>(n);
    if (written_ - started_ < kStep) return;
    start_writeback(fd_, started_, written_ - started_);
    started_ = written_;
    std::lock_guard lock(mutex_);
    if (!flusher_.joinable()) {
      try {
        flusher_ = std::thread([this] { flush_while_written(); });
      } catch (const std::system_error&) {
        return;  // no thread: the flush before the rename does it all
      }
    }
    more_ = true;
    wake_.notify_one();
  }

  // Ends the thread. Returns the first error (an errno) of its flushes, or 0:
  // a failed write-out is reported to one flush only, so when that was the
  // thread's, it is the caller's to report.
  int finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    if (flusher_.joinable()) flusher_.join();
    return error_;
  }

 private:
  void flush_while_written() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return more_ || done_; });
      if (done_) return;
      more_ = false;
      lock.unlock();
      const int err = ::fdatasync(fd_) == 0 ? 0 : errno;
      lock.lock();
      if (error_ == 0) error_ = err;
    }
  }

  static constexpr off_t kStep = off_t{4} << 20;
  const int fd_;
  off_t written_ = 0;  // the writer's own
  off_t started_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool more_ = false;
  bool done_ = false;
  int error_ = 0;
  std::thread flusher_;
};

// 16 random hexadecimal digits: the part of a temporary name no one can guess.
Result<std::string> random_hex(ErrnoText text) {
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return sys_fail(errno, text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : random) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace

Result<SiblingTempFile> SiblingTempFile::create(const std::filesystem::path& stem, unsigned mode, ErrnoText text) {
  return create_named(
      [&]() -> Result<std::filesystem::path> {
        auto hex = random_hex(text);
        if (!hex) return std::unexpected(hex.error());
        return stem.native() + "." + *hex;
      },
      mode, text);
}

Result<SiblingTempFile> SiblingTempFile::create_keeping_extension(const std::filesystem::path& target, unsigned mode,
                                                                  ErrnoText text) {
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().native();
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  // A dot before the stem and after it, and the 16 digits.
  const bool fits = stem.size() + extension.size() + 18 <= max_name_length(folder.empty() ? "." : folder);
  return create_named(
      [&]() -> Result<std::filesystem::path> {
        auto hex = random_hex(text);
        if (!hex) return std::unexpected(hex.error());
        return folder / ((fits ? "." + stem : std::string()) + "." + *hex + extension);
      },
      mode, text);
}

Result<SiblingTempFile> SiblingTempFile::create_named(const NameSource& next_name, unsigned mode, ErrnoText text) {
  // The kernel applies the umask to the mode (asking for the umask would
  // change it process-wide).
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = next_name();
    if (!name) return std::unexpected(name.error());
    UniqueFd fd(::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode)));
    if (fd.valid()) return SiblingTempFile(std::move(*name), std::move(fd), text);
    if (errno != EEXIST) return sys_fail(errno, text);
  }
  return sys_fail(EEXIST, text);
}

SiblingTempFile::SiblingTempFile(std::filesystem::path path, UniqueFd fd, ErrnoText text)
    : path_(std::move(path)), fd_(std::move(fd)), text_(text) {}

SiblingTempFile::SiblingTempFile(SiblingTempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), text_(other.text_), placed_(other.placed_) {
  other.placed_ = true;  // the moved-from object owns nothing to remove
}

SiblingTempFile::~SiblingTempFile() {
  if (!placed_) {
    fd_.reset();
    ::unlink(path_.c_str());
  }
}

Status SiblingTempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno, text_);
    }
    if (n == 0) return fail(Code::kDataLoss, "write accepted no bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status SiblingTempFile::sync() {
  if (::fsync(fd_.get()) != 0) return sys_fail(errno, text_);
  return {};
}

Status SiblingTempFile::close() { return fd_.close(text_); }

Status SiblingTempFile::place(const std::filesystem::path& target) {
  if (auto st = close(); !st) return st;
  if (::rename(path_.c_str(), target.c_str()) != 0) return sys_fail(errno, text_);
  placed_ = true;
  return {};
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         const AtomicWriteOptions& options) {
  return write_file_atomic(
      target, [bytes](const ByteSink& put) { return put(bytes); }, options);
}

Status write_file_atomic(const std::filesystem::path& target, const std::function<Status(const ByteSink& put)>& produce,
                         const AtomicWriteOptions& options) {
  if (options.create_parents && target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return sys_fail(ec.value(), options.text);
  }
  auto temp = SiblingTempFile::create(sibling_stem(target.parent_path(), target.filename().native() + ".tmp", ".tmp"),
                                      options.mode, options.text);
  if (!temp) return std::unexpected(temp.error());
  EarlyFlush early(temp->fd());  // ended before the file closes, on every way out
  const auto put = [&](std::string_view bytes) -> Status {
    if (auto st = temp->write(bytes); !st) return st;
    early.wrote(bytes.size());
    return {};
  };
  if (auto st = produce(put); !st) return st;
  if (const int err = early.finish(); err != 0) return sys_fail(err, options.text);
  if (auto st = temp->sync(); !st) return st;
  return temp->place(target);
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

  auto made = create_copy_temp(to, options);
  if (!made) return std::unexpected(made.error());
  SiblingTempFile temp = std::move(*made);

  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    if (auto st = temp.write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
  }
  if (!options.apply_umask && ::fchmod(temp.fd(), static_cast<mode_t>(options.mode)) != 0) {
    step = CopyStep::kMode;
    return sys_fail(errno);
  }
  return temp.place(to);
}

Result<SiblingTempFile> create_copy_temp(const std::filesystem::path& to, const CopyFileOptions& options) {
  return SiblingTempFile::create(sibling_stem(to.parent_path(), "." + to.filename().native(), ".copy"),
                                 options.apply_umask ? options.mode : 0600);
}

std::filesystem::path sibling_stem(const std::filesystem::path& folder, std::string_view wanted,
                                   std::string_view fallback) {
  // SiblingTempFile's suffix: a dot and 16 hexadecimal digits.
  constexpr std::size_t kSuffix = 17;
  const bool fits = wanted.size() + kSuffix <= max_name_length(folder.empty() ? "." : folder);
  return folder / (fits ? wanted : fallback);
}

std::size_t max_name_length(const std::filesystem::path& folder) {
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

namespace {

Result<std::string> read_to_end(int fd, ErrnoText text = ErrnoText::kDescription) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno, text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path, ErrnoText text) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return sys_fail(errno, text);
  return read_to_end(fd.get(), text);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, ErrnoText text) {
  // Not blocking in open(): a FIFO without a writer would otherwise hold the
  // caller there for ever.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return sys_fail(errno, text);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sys_fail(errno, text);
  if (!S_ISREG(st.st_mode)) return fail(Code::kInvalidArgument, "not a regular file");
  return read_to_end(fd.get(), text);
}

}  // namespace tolvo::common
