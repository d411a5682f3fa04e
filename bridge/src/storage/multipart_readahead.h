// Reads a local file ahead of a multipart upload on one worker thread and
// hands it over as parts through a channel that holds at most two, so the
// file is read while the previous part is on the wire and memory stays at
// four parts: two queued, one being filled, one being sent.
//
// The worker is detached. It ends after its last message (end or failure), or
// at its next hand-over once the receiver is gone, whichever comes first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace tolvo::bridge::storage {

inline constexpr std::size_t kPartBytes = 16u * 1024u * 1024u;

struct PartChunk {
  std::string bytes;  // a full part, or the file's last bytes
};
// What the parts carried in all, so the uploader can tell whether they are
// the file it announced.
struct PartsEnd {
  std::uint64_t bytes = 0;
  std::string sha256_hex;
};
struct PartsFailure {
  std::string message;
};
// The worker ended without a last message (it could not be kept running).
struct PartsDisconnected {};

using PartMessage = std::variant<PartChunk, PartsEnd, PartsFailure, PartsDisconnected>;

class PartChannel;

// The uploader's end; dropping it lets the worker stop.
class PartReceiver {
 public:
  explicit PartReceiver(std::shared_ptr<PartChannel> channel) : channel_(std::move(channel)) {}
  PartReceiver(PartReceiver&&) noexcept = default;
  PartReceiver& operator=(PartReceiver&&) noexcept = default;
  ~PartReceiver();

  // Waits for the next message.
  [[nodiscard]] PartMessage next();

 private:
  std::shared_ptr<PartChannel> channel_;
};

// Starts the worker on the file; each part is filled by reading until it is
// full or the file ends, and the worker hashes the parts as it reads them.
// Throws std::system_error when no thread can be started (an internal fault
// of the export). `part_bytes` is for tests.
[[nodiscard]] PartReceiver start_multipart_readahead(const std::filesystem::path& local_path,
                                                     std::size_t part_bytes = kPartBytes);

}  // namespace tolvo::bridge::storage
