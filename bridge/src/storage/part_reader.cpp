#include "bridge/src/storage/part_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/system_error.h"

namespace tolvo::bridge::storage {
namespace {

// Large enough that a part costs few reads, small enough that four parts in
// flight stay a few hundred KiB.
constexpr std::size_t kBufferBytes = 256u * 1024u;

}  // namespace

PartReader::PartReader(int fd, std::uint64_t offset, std::uint64_t length, std::string expected_sha256_hex,
                       const common::CancelToken& cancel, common::Error changed,
                       std::function<void(std::size_t)> on_read)
    : fd_(fd),
      offset_(offset),
      length_(length),
      expected_(std::move(expected_sha256_hex)),
      cancel_(cancel),
      changed_(std::move(changed)),
      on_read_(std::move(on_read)),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(kBufferBytes, length)), '\0') {}

common::Result<std::size_t> PartReader::stop(common::Error e) {
  failure_ = e;
  return std::unexpected(std::move(e));
}

// Refills the buffer from the file; the part's last bytes are held back
// unless they complete the digest that was announced.
common::Status PartReader::fill() {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), length_ - read_total_));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, buffer_.data() + got, want - got, static_cast<off_t>(offset_ + read_total_ + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::Error{common::Code::kUnavailable,
                                           "read local file chunk failed: " + common::error_from_errno(errno).message});
    }
    if (n == 0) return std::unexpected(changed_);  // cut short since it was hashed
    got += static_cast<std::size_t>(n);
  }
  digest_.update(std::string_view(buffer_.data(), got));
  read_total_ += got;
  filled_ = got;
  handed_ = 0;
  if (read_total_ == length_ && common::to_hex(digest_.finish()) != expected_) return std::unexpected(changed_);
  return {};
}

common::Result<std::size_t> PartReader::read(std::span<char> out) {
  if (failure_) return std::unexpected(*failure_);
  if (cancel_.is_cancelled()) return stop({common::Code::kCancelled, "cancelled"});
  if (handed_ == filled_) {
    if (read_total_ == length_ || out.empty()) return 0;
    if (auto st = fill(); !st) return stop(st.error());
  }
  const std::size_t n = std::min(out.size(), filled_ - handed_);
  std::memcpy(out.data(), buffer_.data() + handed_, n);
  handed_ += n;
  if (on_read_) on_read_(n);
  return n;
}

}  // namespace tolvo::bridge::storage
