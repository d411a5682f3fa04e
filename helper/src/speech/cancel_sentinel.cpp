/*
 * One loop turns a cancelled token into a sentinel file, and the other turns that file's presence
 * into an atomic flag. Both pause on a StopSignal instead of a plain sleep, so their owner can end
 * them without waiting out the interval. WatcherThread sets that signal and then joins.
 */
#include "helper/src/speech/cancel_sentinel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "helper/src/speech/path_names.h"

namespace tolvo::helper::speech {

using namespace std::chrono_literals;

namespace {

// Created new or not at all: whatever already stands at that name (a link
// included, dangling or not) is left as it is and already means "cancelled".
// A failure is ignored; the job then runs to its end.
void create_cancel_sentinel(const std::filesystem::path& sentinel) {
  const int fd = ::open(sentinel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::filesystem::path cancel_sentinel_path(const std::filesystem::path& status_path) {
  const auto name = file_name_utf8(status_path);
  const std::string sentinel = (name ? *name : std::string("status")) + ".cancel";
  // A name that is not UTF-8 still has bytes, so "status.cancel" goes beside it; a path with no
  // file name is itself taken as the folder.
  if (file_name_bytes(status_path)) return *parent_folder(status_path) / sentinel;
  return status_path / sentinel;
}

void StopSignal::stop() {
  {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between its test and
    // its sleep.
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, duration, [this] { return stopped_; });
}

void watch_cancel_sentinel(std::filesystem::path status_path, common::CancelToken token,
                           std::shared_ptr<StopSignal> stop) {
  while (!token.is_cancelled()) {
    if (stop->wait_for(200ms)) return;
  }
  create_cancel_sentinel(cancel_sentinel_path(status_path));
}

bool cancel_sentinel_exists(const std::filesystem::path& sentinel) {
  struct stat st {};
  return ::lstat(sentinel.c_str(), &st) == 0;
}

void watch_whisper_cancel(std::filesystem::path sentinel, std::shared_ptr<WhisperCancelFlags> flags) {
  for (;;) {
    if (flags->stop.stopped()) return;
    if (cancel_sentinel_exists(sentinel)) {
      flags->cancelled = true;
      return;
    }
    if (flags->stop.wait_for(500ms)) return;
  }
}

bool WatcherThread::start(std::function<void()> body, std::shared_ptr<StopSignal> stop) {
  try {
    // Assigning over a thread that is still joinable would terminate the process, so a second
    // start must follow stop_and_join().
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  stop_ = std::move(stop);
  return true;
}

WatcherThread::~WatcherThread() { stop_and_join(); }

void WatcherThread::stop_and_join() {
  // Signal first, or the join could wait on a loop that has no other reason to end.
  if (stop_) stop_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvo::helper::speech
