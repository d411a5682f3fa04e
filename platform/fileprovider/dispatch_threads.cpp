// Global and serial queues on plain threads (see dispatch_queue.h).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/fileprovider/dispatch_queue.h"

namespace tolvo::platform::fileprovider {
namespace {

using Work = DispatchQueue::Work;

// Workers that stay idle this long leave; a burst of blocking tasks does not
// keep its threads for the life of the process.
constexpr std::chrono::seconds kIdleWorkerLifetime{15};

// One pool behind every global and serial queue. A task never waits for a
// free worker: when every worker is busy (or already promised to a queued
// task), a new one starts.
class WorkerPool {
 public:
  void submit(Work work) {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      work_.push_back(std::move(work));
      start = work_.size() > idle_;
    }
    if (start) {
      std::thread(&WorkerPool::run, this).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (work_.empty()) {
        ++idle_;
        const bool got = ready_.wait_for(lock, kIdleWorkerLifetime, [&] { return !work_.empty(); });
        --idle_;
        if (!got) return;
      }
      Work next = std::move(work_.front());
      work_.pop_front();
      lock.unlock();
      next();
      next = nullptr;  // captured state goes before the next wait
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Work> work_;
  std::size_t idle_ = 0;
};

WorkerPool& pool() {
  // Never destroyed: detached workers may still run when the process ends.
  static WorkerPool* p = new WorkerPool;
  return *p;
}

// The serial queue whose task runs on this thread, if any.
thread_local const DispatchQueue* t_current_serial = nullptr;

class GlobalQueue final : public DispatchQueue {
 public:
  GlobalQueue(std::string label, DispatchQoS qos) : DispatchQueue(std::move(label), qos) {}

  void async(Work work) override { pool().submit(std::move(work)); }

  void sync(const Work& work) override {
    // A concurrent queue may run the task right here.
    work();
  }
};

class SerialQueue final : public DispatchQueue, public std::enable_shared_from_this<SerialQueue> {
 public:
  SerialQueue(std::string label, DispatchQoS qos) : DispatchQueue(std::move(label), qos) {}

  void async(Work work) override {
    bool start = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(work));
      start = !draining_;
      draining_ = true;
    }
    if (start) pool().submit([self = shared_from_this()] { self->drain(); });
  }

  void sync(const Work& work) override {
    if (t_current_serial == this) {
      work();
      return;
    }
    asyncAndWait(work);
  }

 private:
  void drain() {
    const DispatchQueue* outer = t_current_serial;
    t_current_serial = this;
    for (;;) {
      Work next;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (items_.empty()) {
          draining_ = false;
          break;
        }
        next = std::move(items_.front());
        items_.pop_front();
      }
      next();
    }
    t_current_serial = outer;
  }

  std::mutex mu_;
  std::deque<Work> items_;
  bool draining_ = false;
};

constexpr std::array<const char*, 6> kGlobalLabels = {
    "com.apple.root.user-interactive-qos", "com.apple.root.user-initiated-qos",
    "com.apple.root.default-qos",          "com.apple.root.utility-qos",
    "com.apple.root.background-qos",       "com.apple.root.default-qos"};

}  // namespace

void DispatchQueue::asyncAndWait(const Work& work) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  async([&] {
    work();
    std::lock_guard<std::mutex> lock(done_mu);
    done = true;
    done_cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
}

DispatchQueue& DispatchQueue::global(DispatchQoS qos) {
  static std::array<GlobalQueue*, 6> queues = [] {
    std::array<GlobalQueue*, 6> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = new GlobalQueue(kGlobalLabels[i], static_cast<DispatchQoS>(i));
    }
    return out;
  }();
  return *queues[static_cast<std::size_t>(qos)];
}

std::shared_ptr<DispatchQueue> DispatchQueue::serial(std::string label, DispatchQoS qos) {
  return std::make_shared<SerialQueue>(std::move(label), qos);
}

}  // namespace tolvo::platform::fileprovider
