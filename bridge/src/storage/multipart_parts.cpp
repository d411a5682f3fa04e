#include "bridge/src/storage/multipart_parts.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "bridge/src/storage/part_reader.h"
#include "common/cancel_token.h"
#include "common/system_error.h"

namespace tolvo::bridge::storage {
namespace {

// What the senders share with the caller's thread.
class Crew {
 public:
  explicit Crew(std::size_t senders) : running_(senders) {}

  // Cancels what is still running and waits for every sender, on every way
  // out, so no sender outlives the file or the upload it sends.
  ~Crew() {
    cancel_.cancel();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  void start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
  // A sender that could not be started is not waited for.
  void not_started(std::size_t count) {
    std::lock_guard<std::mutex> lock(mu_);
    running_ -= count;
  }

  const common::CancelToken& cancel_token() const { return cancel_; }
  bool cancelled() const { return cancel_.is_cancelled(); }

  // The first failure is the upload's; those it causes in the other parts
  // (cancelled bodies) are not.
  void fail(common::Error e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failure_) failure_ = std::move(e);
    }
    cancel_.cancel();
    changed_.notify_all();
  }

  void sent(std::size_t n) {
    const std::uint64_t before = sent_.fetch_add(n, std::memory_order_relaxed);
    // Waking the reporter only when a report is due keeps the senders off
    // the lock between reports.
    if ((before + n) / kProgressStepBytes != before / kProgressStepBytes) {
      std::lock_guard<std::mutex> lock(mu_);
      changed_.notify_all();
    }
  }

  void ended() {
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    changed_.notify_all();
  }

  // Until every sender has ended: reports on this thread whenever another
  // step of bytes has gone out. Returns the first failure, if any.
  std::optional<common::Error> report_until_done(const ProgressSink& progress, std::uint64_t total) {
    std::uint64_t reported = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      changed_.wait(lock, [&] {
        return running_ == 0 || failure_ ||
               (progress && sent_.load(std::memory_order_relaxed) >= reported + kProgressStepBytes);
      });
      if (running_ == 0) return failure_;
      const std::uint64_t now = sent_.load(std::memory_order_relaxed);
      if (progress && !failure_ && now >= reported + kProgressStepBytes) {
        reported = now;
        lock.unlock();
        progress(std::min(reported, total), total);
        lock.lock();
      } else if (failure_) {
        changed_.wait(lock, [&] { return running_ == 0; });
        return failure_;
      }
    }
  }

 private:
  common::CancelToken cancel_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t running_;
  std::optional<common::Error> failure_;
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

// Whether the file still ends where the first pass ended.
common::Status ends_at(int fd, std::uint64_t size, const common::Error& changed) {
  char byte = 0;
  while (true) {
    const ssize_t n = ::pread(fd, &byte, 1, static_cast<off_t>(size));
    if (n == 0) return {};
    if (n > 0) return std::unexpected(changed);
    if (errno != EINTR) {
      return std::unexpected(common::Error{common::Code::kUnavailable,
                                           "read local file chunk failed: " + common::error_from_errno(errno).message});
    }
  }
}

}  // namespace

common::Result<std::vector<CompletedPart>> send_parts(const PartsToSend& upload, const ProgressSink& progress) {
  const FileDigests& digests = *upload.digests;
  const std::size_t count = digests.part_sha256s.size();
  std::vector<CompletedPart> parts(count);
  std::atomic<std::size_t> next{0};
  const std::size_t senders = std::min(kPartsAtOnce, count);
  Crew crew(senders);

  auto send_one = [&](std::size_t index) -> common::Status {
    const std::uint64_t offset = static_cast<std::uint64_t>(index) * upload.part_bytes;
    const std::uint64_t length = std::min<std::uint64_t>(upload.part_bytes, digests.bytes - offset);
    const std::string& digest = digests.part_sha256s[index];
    PartReader reader(upload.fd, offset, length, digest, crew.cancel_token(), upload.changed,
                      [&crew](std::size_t n) { crew.sent(n); });
    auto etag = s3_upload_part(
        *upload.config, upload.key, upload.upload_id, static_cast<std::uint32_t>(index + 1), digest, length,
        [&reader](std::span<char> out) { return reader.read(out); }, &crew.cancel_token());
    // A body that stopped its own request knows why better than the client.
    if (!etag) return std::unexpected(reader.failure() ? *reader.failure() : etag.error());
    parts[index] = {static_cast<std::uint32_t>(index + 1), std::move(*etag)};
    return {};
  };
  auto sender = [&] {
    try {
      while (!crew.cancelled()) {
        const std::size_t index = next.fetch_add(1);
        if (index >= count) break;
        if (auto st = send_one(index); !st) {
          crew.fail(st.error());
          break;
        }
      }
    } catch (const std::exception& e) {
      crew.fail({common::Code::kInternal, std::string("multipart part upload failed: ") + e.what()});
    } catch (...) {
      crew.fail({common::Code::kInternal, "multipart part upload failed: unknown fault"});
    }
    crew.ended();
  };

  for (std::size_t i = 0; i < senders; ++i) {
    try {
      crew.start(sender);
    } catch (...) {
      crew.not_started(senders - i);
      throw;  // ~Crew cancels and joins the senders already running
    }
  }
  if (auto failure = crew.report_until_done(progress, digests.bytes)) return std::unexpected(std::move(*failure));
  if (auto st = ends_at(upload.fd, digests.bytes, upload.changed); !st) return std::unexpected(st.error());
  return parts;
}

}  // namespace tolvo::bridge::storage
