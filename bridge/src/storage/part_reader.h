// The body of one part of a multipart upload, read straight from the file at
// the part's offset through a small buffer (never the whole part in memory),
// and held to the part's digest from the first pass: the bytes are hashed as
// they are read, and the last of them are not handed out until the digest
// matches, so a part whose bytes changed never reaches the storage whole.
//
// Used by the one thread that sends the part; `cancel` may fire from any
// thread and stops the part at its next read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/cancel_token.h"
#include "common/hashing.h"
#include "common/result.h"

namespace tolvo::bridge::storage {

class PartReader {
 public:
  // `changed` is the failure when the bytes are not those of
  // `expected_sha256_hex` (or the file ends before the part does);
  // `on_read` hears how many bytes each read handed out.
  PartReader(int fd, std::uint64_t offset, std::uint64_t length, std::string expected_sha256_hex,
             const common::CancelToken& cancel, common::Error changed, std::function<void(std::size_t)> on_read);

  // The next bytes of the part; 0 once all were handed out. Errors (also
  // kept in failure()): kCancelled, `changed`, or "read local file chunk
  // failed: " and the system's text.
  [[nodiscard]] common::Result<std::size_t> read(std::span<char> out);

  // Why the reader stopped its request, when it did.
  [[nodiscard]] const std::optional<common::Error>& failure() const noexcept { return failure_; }

 private:
  common::Result<std::size_t> stop(common::Error e);
  common::Status fill();

  int fd_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::string expected_;
  const common::CancelToken& cancel_;
  common::Error changed_;
  std::function<void(std::size_t)> on_read_;
  common::Sha256Stream digest_;
  std::string buffer_;
  std::size_t filled_ = 0;        // bytes of the buffer holding file data
  std::size_t handed_ = 0;        // of those, handed out
  std::uint64_t read_total_ = 0;  // bytes of the part read from the file
  std::optional<common::Error> failure_;
};

}  // namespace tolvo::bridge::storage
