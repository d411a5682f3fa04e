// The main queue and its pump (see dispatch_queue.h and main_queue_pump.h).
#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/main_queue_pump.h"

namespace tolvo::platform::fileprovider {
namespace {

using Work = DispatchQueue::Work;

constexpr std::chrono::milliseconds kRecheckInterval{50};

class MainQueue final : public DispatchQueue {
 public:
  MainQueue() : DispatchQueue("com.apple.main-thread", DispatchQoS::userInteractive) {}

  void async(Work work) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(work));
    }
    cv_.notify_all();
  }

  void sync(const Work& work) override {
    // The main thread alone runs queued items, so waiting here for an item of its own would never
    // end. The work runs inline instead, ahead of anything already queued.
    if (isMainThread()) {
      work();
      return;
    }
    asyncAndWait(work);
  }

  // Pump side, main thread only.
  bool runOne() {
    Work next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) return false;
      next = std::move(items_.front());
      items_.pop_front();
    }
    // The lock is released before the task runs, so the task may itself call async() or wake();
    // mu_ is not recursive.
    next();
    return true;
  }

  // Waits until there is work, wake() was called, or the time has come.
  void wait(MainQueuePump::Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mu_);
    // woken_ remembers a wake() that came between the caller's done() check and this wait, which a
    // bare notification would lose.
    cv_.wait_until(lock, until, [&] { return !items_.empty() || woken_; });
    woken_ = false;
  }

  void wake() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> items_;
  bool woken_ = false;
};

MainQueue& main_queue() {
  // Never destroyed: threads may still submit while the process ends.
  static MainQueue* q = new MainQueue;
  return *q;
}

void require_main_thread(const char* what) {
  if (isMainThread()) return;
  std::fprintf(stderr, "MainQueuePump::%s called off the main thread\n", what);
  std::abort();
}

}  // namespace

// On Linux the first thread's id equals the process id.
bool isMainThread() noexcept { return ::gettid() == ::getpid(); }

DispatchQueue& DispatchQueue::main() { return main_queue(); }

std::size_t MainQueuePump::drain() {
  require_main_thread("drain");
  std::size_t ran = 0;
  while (main_queue().runOne()) ++ran;
  return ran;
}

bool MainQueuePump::runUntil(const std::function<bool()>& done,
                             std::optional<Clock::time_point> deadline) {
  require_main_thread("runUntil");
  for (;;) {
    while (!done()) {
      if (!main_queue().runOne()) break;
    }
    // done() is asked again even when the loop above has just seen it hold, so it must keep its
    // answer once true. Asking before the deadline test lets a condition met at the last moment
    // count as success.
    if (done()) return true;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return false;
    auto until = now + kRecheckInterval;
    // Shortens the last wait: with 20 ms left, it lasts 20 ms, not 50.
    if (deadline && *deadline < until) until = *deadline;
    main_queue().wait(until);
  }
}

void MainQueuePump::wake() { main_queue().wake(); }

}  // namespace tolvo::platform::fileprovider
