#include "extension/mount/offload.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/unique_fd.h"

namespace tolvo::extension::mount {

namespace {

// One piece of work between its worker and the thread waiting for it.
struct Call {
  std::mutex mu;
  bool done = false;
  bool abandoned = false;
  int result = 0;
  // Written once by the worker when the work has ended and is still awaited.
  common::UniqueFd ended;
};

}  // namespace

Offload::Offload(std::function<bool()> interrupted, int wake_signal, std::function<void()> on_idle)
    : interrupted_(std::move(interrupted)), wake_signal_(wake_signal), on_idle_(std::move(on_idle)) {}

Offload::~Offload() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& worker : workers_) worker.join();
}

bool Offload::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_ == 0;
}

void Offload::serve() {
  // Workers take no signal: the stop signals belong to the thread that waits
  // for them, and libfuse's wake-ups to the threads of its requests.
  sigset_t all;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ++waiting_workers_;
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --waiting_workers_;
    if (queue_.empty()) return;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
    if (--running_ == 0 && on_idle_) {
      lock.unlock();
      on_idle_();
      lock.lock();
    }
  }
}

int Offload::run(std::function<int()> work, std::function<void(int)> abandoned) {
  auto call = std::make_shared<Call>();
  call->ended.reset(::eventfd(0, EFD_CLOEXEC));
  // Nothing to wait on: the work runs here, as it would without interrupts.
  if (!call->ended.valid()) return work();
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back([call, work = std::move(work), abandoned = std::move(abandoned)] {
      const int result = work();
      bool dropped = false;
      {
        std::lock_guard<std::mutex> call_lock(call->mu);
        call->done = true;
        call->result = result;
        dropped = call->abandoned;
      }
      if (dropped) {
        if (abandoned) abandoned(result);
        return;
      }
      const std::uint64_t one = 1;
      (void)::write(call->ended.get(), &one, sizeof one);
    });
    ++running_;
    // Every piece of work gets a worker at once: one may wait for another
    // (a close for the save another close is sending).
    if (queue_.size() > waiting_workers_) {
      workers_.emplace_back([this] { serve(); });
    } else {
      ready_.notify_one();
    }
  }

  // The wake-up signal is let in only while this thread sleeps in ppoll():
  // one that comes between the look at the interrupt and the sleep ends the
  // sleep at once instead of being lost.
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, wake_signal_);
  sigset_t before;
  (void)pthread_sigmask(SIG_BLOCK, &wake, &before);
  sigset_t asleep = before;
  sigdelset(&asleep, wake_signal_);
  int answer = 0;
  while (true) {
    {
      std::lock_guard<std::mutex> call_lock(call->mu);
      if (call->done) {
        answer = call->result;
        break;
      }
      if (interrupted_ && interrupted_()) {
        call->abandoned = true;
        answer = -EINTR;
        break;
      }
    }
    pollfd ended{.fd = call->ended.get(), .events = POLLIN, .revents = 0};
    (void)::ppoll(&ended, 1, nullptr, &asleep);
  }
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return answer;
}

}  // namespace tolvo::extension::mount
