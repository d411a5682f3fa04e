/*
 * Copies an upload body out of memory piece by piece, reporting progress after enough bytes and
 * again at the end, with sums that saturate.
 */
#include "bridge/src/storage/progress_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tolvo::bridge::storage {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::size_t ProgressReader::read(std::span<char> buffer) {
  const std::size_t n = std::min(buffer.size(), source_.size() - position_);
  if (n > 0) std::memcpy(buffer.data(), source_.data() + position_, n);
  position_ += n;
  if (n == 0) {
    if (bytes_read_ > 0) {
      last_reported_ = saturating_add(base_, bytes_read_);
      report(last_reported_);
    }
    return 0;
  }
  bytes_read_ = saturating_add(bytes_read_, n);
  const std::uint64_t completed = saturating_add(base_, bytes_read_);
  const std::uint64_t since = completed > last_reported_ ? completed - last_reported_ : 0;
  // With reads of 100,000 bytes from base 0, the third reaches 300,000 and reports; the next
  // report needs 562,144, so it comes with the sixth.
  if (since >= kProgressStepBytes) {
    last_reported_ = completed;
    report(completed);
  }
  return n;
}

}  // namespace tolvo::bridge::storage
