/*
 * Passes file parts from a detached worker thread to one consumer through a small blocking queue.
 * start_multipart_readahead gives the worker and the PartReceiver shared ownership of one
 * PartChannel, so it outlives whichever side finishes first. The worker runs read_ahead, which
 * fills, hashes and sends parts, while next() takes messages off in the same order. Each side's
 * close call wakes the other, so neither waits for a peer that has left.
 */
#include "bridge/src/storage/multipart_readahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/hashing.h"
#include "common/system_error.h"
#include "common/unique_fd.h"

namespace tolvo::bridge::storage {

class PartChannel {
 public:
  static constexpr std::size_t kCapacity = 2;

  // Waits while the channel is full; false when the receiver has gone.
  bool send(PartMessage message) {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return receiver_gone_ || queue_.size() < kCapacity; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
    ready_.notify_one();
    return true;
  }

  void close_sender() {
    std::lock_guard<std::mutex> lock(mu_);
    sender_gone_ = true;
    ready_.notify_one();
  }

  PartMessage receive() {
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [&] { return sender_gone_ || !queue_.empty(); });
    // The queue is tested rather than sender_gone_, so messages sent before the worker closed are
    // still delivered first.
    if (queue_.empty()) return PartsDisconnected{};
    PartMessage message = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return message;
  }

  void close_receiver() {
    std::lock_guard<std::mutex> lock(mu_);
    receiver_gone_ = true;
    // Parts nobody will take are freed now, not when the worker lets go of its share.
    queue_.clear();
    room_.notify_one();
  }

 private:
  std::mutex mu_;
  // One waiter per condition is assumed, the receiver on ready_ and the worker on room_; that is
  // why notify_one is enough.
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<PartMessage> queue_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

namespace {

// Reads until the buffer is full or the file ends; the count, or errno.
std::pair<std::size_t, int> fill(int fd, std::string& buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; the same range is simply asked
      // for again.
      if (errno == EINTR) continue;
      return {got, errno};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {got, 0};
}

void read_ahead(const std::shared_ptr<PartChannel>& channel, const std::filesystem::path& path,
                std::size_t part_bytes) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    (void)channel->send(PartsFailure{"open local file for multipart upload failed: " +
                                     common::error_from_errno(errno).message});
    return;
  }
  common::Sha256Stream digest;
  std::uint64_t total = 0;
  while (true) {
    std::string buffer(part_bytes, '\0');
    const auto [got, err] = fill(fd.get(), buffer);
    if (err != 0) {
      (void)channel->send(PartsFailure{"read local file chunk failed: " + common::error_from_errno(err).message});
      return;
    }
    // An empty file, or one that is an exact multiple of part_bytes, ends here without an empty
    // part being sent.
    if (got == 0) {
      (void)channel->send(PartsEnd{total, common::to_hex(digest.finish())});
      return;
    }
    // Cuts the zero padding off a short last part before it is hashed, counted and sent.
    buffer.resize(got);
    digest.update(buffer);
    total += got;
    if (!channel->send(PartChunk{std::move(buffer)})) return;
  }
}

}  // namespace

PartReceiver::~PartReceiver() {
  if (channel_) channel_->close_receiver();
}

PartMessage PartReceiver::next() { return channel_->receive(); }

PartReceiver start_multipart_readahead(const std::filesystem::path& local_path, std::size_t part_bytes) {
  auto channel = std::make_shared<PartChannel>();
  std::thread worker([channel, local_path, part_bytes] {
    // An exception leaving a thread's function would terminate the process.
    try {
      read_ahead(channel, local_path, part_bytes);
    } catch (...) {
      // Out of memory for a part: the receiver sees the worker as gone.
    }
    channel->close_sender();
  });
  worker.detach();
  return PartReceiver(std::move(channel));
}

}  // namespace tolvo::bridge::storage
