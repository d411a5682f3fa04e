#include "bridge/src/storage/part_digests.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/hashing.h"
#include "common/system_error.h"

namespace tolvo::bridge::storage {
namespace {

constexpr std::size_t kReadBytes = 1024u * 1024u;
// Reads that may be ahead of the part hasher; enough to ride out its stalls.
constexpr std::size_t kSlots = 4;

// The digests of consecutive `part_bytes` slices of one stream of bytes.
class PartHasher {
 public:
  explicit PartHasher(std::size_t part_bytes) : part_bytes_(part_bytes) {}

  void feed(std::string_view got) {
    while (!got.empty()) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), part_bytes_ - in_part_));
      part_.update(got.substr(0, take));
      got.remove_prefix(take);
      in_part_ += take;
      if (in_part_ == part_bytes_) {
        digests_.push_back(common::to_hex(part_.finish()));
        part_ = common::Sha256Stream();
        in_part_ = 0;
      }
    }
  }
  [[nodiscard]] std::vector<std::string> finish() {
    if (in_part_ > 0) digests_.push_back(common::to_hex(part_.finish()));
    return std::move(digests_);
  }

 private:
  std::size_t part_bytes_;
  common::Sha256Stream part_;
  std::uint64_t in_part_ = 0;
  std::vector<std::string> digests_;
};

// The reads handed from the reading thread to the part hasher. Both hashers
// see the very same bytes, so the whole digest and the parts' digests always
// describe one version of the file.
class Handover {
 public:
  std::string& slot(std::uint64_t piece) { return slots_[piece % kSlots]; }

  // Reader: waits until the slot of `piece` is free again.
  void wait_for_room(std::uint64_t piece) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return piece - hashed_ < kSlots; });
  }
  void publish(std::uint64_t piece, std::size_t length) {
    {
      std::lock_guard lock(mu_);
      lengths_[piece % kSlots] = length;
      read_ = piece + 1;
    }
    cv_.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  // Part hasher: the bytes of `piece`, or nothing once the reading has ended.
  std::optional<std::string_view> next(std::uint64_t piece) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return read_ > piece || ended_; });
    if (read_ <= piece) return std::nullopt;
    return std::string_view(slots_[piece % kSlots].data(), lengths_[piece % kSlots]);
  }
  void done(std::uint64_t piece) {
    {
      std::lock_guard lock(mu_);
      hashed_ = piece + 1;
    }
    cv_.notify_all();
  }

 private:
  std::array<std::string, kSlots> slots_{std::string(kReadBytes, '\0'), std::string(kReadBytes, '\0'),
                                         std::string(kReadBytes, '\0'), std::string(kReadBytes, '\0')};
  std::array<std::size_t, kSlots> lengths_{};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t read_ = 0;
  std::uint64_t hashed_ = 0;
  bool ended_ = false;
};

}  // namespace

common::Result<FileDigests> digest_file_parts(int fd, std::size_t part_bytes) {
  FileDigests out;
  common::Sha256Stream whole;
  PartHasher parts(part_bytes);
  Handover handover;
  // The parts are hashed on a second thread, so the pass takes the time of
  // one digest rather than two; without that thread, here in turn.
  std::optional<std::thread> part_thread;
  bool part_thread_failed = false;  // memory ran out there: answered from here
  try {
    part_thread.emplace([&] {
      for (std::uint64_t piece = 0;; ++piece) {
        const auto got = handover.next(piece);
        if (!got) return;
        if (!part_thread_failed) {
          try {
            parts.feed(*got);
          } catch (const std::exception&) {
            part_thread_failed = true;
          }
        }
        handover.done(piece);  // always, or the reader would wait for ever
      }
    });
  } catch (const std::system_error&) {
    part_thread.reset();
  }
  // Whatever way the reading ends, the part hasher is let go and joined.
  struct Joined {
    Handover& handover;
    std::optional<std::thread>& thread;
    ~Joined() {
      handover.end();
      if (thread && thread->joinable()) thread->join();
    }
  };

  std::optional<int> failed;
  {
    const Joined joined{handover, part_thread};
    for (std::uint64_t piece = 0;; ++piece) {
      if (part_thread) handover.wait_for_room(piece);
      std::string& buffer = handover.slot(piece);
      ssize_t n;
      do {
        n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(out.bytes));
      } while (n < 0 && errno == EINTR);
      if (n < 0) failed = errno;
      if (n <= 0) break;
      const std::string_view got(buffer.data(), static_cast<std::size_t>(n));
      whole.update(got);
      out.bytes += got.size();
      if (part_thread) {
        handover.publish(piece, got.size());
      } else {
        parts.feed(got);
      }
    }
  }
  if (part_thread_failed) throw std::bad_alloc();
  if (failed) return std::unexpected(common::error_from_errno(*failed));
  out.part_sha256s = parts.finish();
  out.sha256_hex = common::to_hex(whole.finish());
  return out;
}

}  // namespace tolvo::bridge::storage
