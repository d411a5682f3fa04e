/*
 * Wraps the descriptor calls of the transfer jobs and turns their failures into errors built from
 * errno. An upload body is measured once when taken and again as its last declared byte is read,
 * with a block buffer between it and the file. Downloads get a temporary sibling of their
 * destination. A spool file is written, rewound and then read through one descriptor, so rewind()
 * must come between the two phases.
 */
#include "helper/src/transfer/local_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/system_error.h"

namespace tolvo::helper::transfer {
namespace {

using common::Code;
using common::Error;

Error os_error(int err) { return common::error_from_errno(err, common::ErrnoText::kDescriptionAndNumber); }

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[12];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  // sizeof counts the terminating null, hence 37 - 1 = 36 characters: byte 255 gives 255 % 36 = 3,
  // the letter 'd'.
  for (unsigned char c : raw) out.push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
  return out;
}

common::Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Error size_mismatch(const std::string& name, std::uint64_t actual, std::uint64_t declared) {
  return Error{Code::kFailedPrecondition, "file size mismatch: " + name + " has " + std::to_string(actual) +
                                              " bytes, declared " + std::to_string(declared)};
}

}  // namespace

common::Result<std::size_t> read_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// A write may accept only part of the span: if 6 of 10 bytes go out, the next round starts at the
// seventh.
common::Status write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    // Without this exit a write that accepts nothing would repeat forever.
    if (n == 0) return common::fail(Code::kDataLoss, "write accepted no bytes");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

common::Result<common::UniqueFd> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return common::UniqueFd(fd);
}

common::Result<DeclaredSizeBody> DeclaredSizeBody::take(common::UniqueFd fd, std::uint64_t declared, std::string name) {
  auto size = file_size(fd.get());
  if (!size) return std::unexpected(common::with_prefix(size.error(), "stat " + name + " failed: "));
  if (*size != declared) return std::unexpected(size_mismatch(name, *size, declared));
  return DeclaredSizeBody(std::move(fd), declared, std::move(name));
}

// The buffer must not be empty: a count of 0 before the declared end is taken as a shrunken file.
// A plain read error leaves size_error_ unset, which lets the upload tell it from a size change.
common::Result<std::size_t> DeclaredSizeBody::read(std::span<char> buffer) {
  auto n = reader_.read(buffer);
  if (!n) return n;
  if (*n == 0) return given_ == declared_ ? n : changed();
  // given_ never exceeds declared_, so the subtraction cannot wrap. With 100 declared and 90
  // given, a read of 20 exceeds the 10 left and fails without being counted.
  if (*n > declared_ - given_) return changed();
  given_ += *n;
  // The client asks for nothing beyond the declared length, so growth shows
  // only in the file's size once the last declared byte has been read.
  if (given_ == declared_) {
    auto size = file_size(reader_.fd());
    if (!size || *size != declared_) return changed();
  }
  return n;
}

// Measures the file again for the message and keeps the error, since the upload job looks at
// size_error() after the send has returned.
std::unexpected<Error> DeclaredSizeBody::changed() {
  auto size = file_size(reader_.fd());
  size_error_ = size ? size_mismatch(name_, *size, declared_) : size.error();
  return std::unexpected(*size_error_);
}

// Refills only when the block is used up, so a short count does not mean the end of the file: with
// a full block of 65536 bytes and a 5000-byte buffer, the fourteenth call returns 536.
common::Result<std::size_t> BlockReader::read(std::span<char> buffer) {
  if (begin_ == end_) {
    auto n = read_some(fd_.get(), block_);
    if (!n) return n;
    begin_ = 0;
    end_ = *n;
    if (end_ == 0) return 0;
  }
  const std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::copy_n(block_.data() + begin_, n, buffer.data());
  begin_ += n;
  return n;
}

common::Result<common::SiblingTempFile> download_temp_beside(const std::filesystem::path& destination) {
  // A bare file name has no parent path, so the current folder stands in and the temporary file is
  // still a sibling.
  const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
  return common::SiblingTempFile::create_named([&folder] { return folder / (".tolvo-download-" + random_suffix()); },
                                               0666, common::ErrnoText::kDescriptionAndNumber);
}

common::Result<SpoolFile> SpoolFile::create(const std::filesystem::path& folder, const std::string& prefix) {
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  // mkostemp overwrites the six X characters in place, so it needs a writable, null-terminated
  // copy, from which the final path is then read.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemp: O_CREAT | O_EXCL (never through a link), mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return SpoolFile(std::filesystem::path(name.data()), common::UniqueFd(fd));
}

// Marks the source as removed, or its destructor would unlink the file that the new object now
// owns.
SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), removed_(std::exchange(other.removed_, true)) {}

SpoolFile::~SpoolFile() { remove(); }

common::Status SpoolFile::write(std::span<const char> bytes) { return write_all(fd_.get(), bytes); }

common::Status SpoolFile::rewind() {
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) return std::unexpected(os_error(errno));
  return {};
}

common::Result<std::size_t> SpoolFile::read(std::span<char> buffer) { return read_some(fd_.get(), buffer); }

// The flag makes a second call harmless, so the destructor may follow an explicit remove(). A
// failed unlink goes unreported.
void SpoolFile::remove() noexcept {
  if (removed_) return;
  removed_ = true;
  fd_.reset();
  ::unlink(path_.c_str());
}

}  // namespace tolvo::helper::transfer
