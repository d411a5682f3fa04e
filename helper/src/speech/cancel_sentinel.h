// Cancellation of a transcription meets in one file beside the status
// document, "<status file name>.cancel": the window's Cancel becomes that file
// through the token watcher, the plug-in may create it itself, and while
// whisper-cli runs the sentinel poller looks for it. The job never asks the
// token directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/cancel_token.h"

namespace tolvo::helper::speech {

// "/jobs/42/status.json" -> "/jobs/42/status.json.cancel"; "status" stands in
// for a file name that is missing or not UTF-8.
[[nodiscard]] std::filesystem::path cancel_sentinel_path(const std::filesystem::path& status_path);

// Set once by its owner; wakes a waiting watcher at once.
class StopSignal {
 public:
  void stop();
  [[nodiscard]] bool stopped() const;
  // Sleeps for `duration` or until stopped; true when stopped.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
};

// What the job and the sentinel poller share.
struct WhisperCancelFlags {
  StopSignal stop;
  std::atomic<bool> cancelled{false};
};

// Whether any entry stands at the sentinel's name, a link (even a dangling
// one) counted as itself, never by what it points to.
[[nodiscard]] bool cancel_sentinel_exists(const std::filesystem::path& sentinel);

// The token watcher's body: asks the token at once and then every 200 ms;
// once it is cancelled, creates the empty sentinel (a failure ignored) and
// ends. It never follows a link there and never truncates what stands there. Ends without writing when `stop` is set.
void watch_cancel_sentinel(std::filesystem::path status_path, common::CancelToken token,
                           std::shared_ptr<StopSignal> stop);

// The sentinel poller's body: looks for the sentinel at once and then every
// 500 ms until the stop signal; when any entry exists there (as
// cancel_sentinel_exists sees it), sets `cancelled` and ends.
void watch_whisper_cancel(std::filesystem::path sentinel, std::shared_ptr<WhisperCancelFlags> flags);

// A watcher thread that is stopped and joined when its owner goes, so no
// watcher outlives the job that started it.
class WatcherThread {
 public:
  WatcherThread() = default;
  // Starts `body`; false when no thread could be started.
  bool start(std::function<void()> body, std::shared_ptr<StopSignal> stop);
  WatcherThread(const WatcherThread&) = delete;
  WatcherThread& operator=(const WatcherThread&) = delete;
  ~WatcherThread();

  void stop_and_join();

 private:
  std::shared_ptr<StopSignal> stop_;
  std::thread thread_;
};

}  // namespace tolvo::helper::speech
