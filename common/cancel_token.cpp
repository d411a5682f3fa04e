/*
 * Runs registered callbacks once when a shared flag is first set, and lets threads sleep until
 * that moment. Tokens and registrations point at one State, whose mutex guards the callback map
 * and the record of the callback in progress. A callback leaves the map before it runs unlocked,
 * so a handle dropped meanwhile finds no entry and waits until that callback has ended.
 */
#include "common/cancel_token.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvo::common {

struct CancelToken::Registration::State {
  std::atomic<bool> cancelled{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // The callback cancel() is running right now, and on which thread: a
  // registration being dropped waits for it, so a callback never outlives
  // what it points at.
  std::uint64_t running = 0;
  std::thread::id runner;
};

CancelToken::CancelToken() : state_(std::make_shared<Registration::State>()) {}

void CancelToken::cancel() {
  std::unique_lock lock(state_->mu);
  // The flag is set under the mutex, so a wait_for between its test and its sleep cannot miss the
  // wake-up. A second call returns here, even while the first still runs callbacks.
  if (state_->cancelled.exchange(true)) return;
  state_->cv.notify_all();
  state_->runner = std::this_thread::get_id();
  while (!state_->callbacks.empty()) {
    auto node = state_->callbacks.extract(state_->callbacks.begin());
    state_->running = node.key();
    lock.unlock();
    node.mapped()();
    lock.lock();
    state_->running = 0;
    state_->cv.notify_all();
  }
}

bool CancelToken::is_cancelled() const noexcept { return state_->cancelled.load(); }

bool CancelToken::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, duration, [&] { return state_->cancelled.load(); });
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(callback));
      return reg;
    }
  }
  // Already cancelled: the callback runs on the registering thread, outside the lock, and the
  // returned handle stays empty.
  callback();
  return reg;
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration dropped(std::move(*this));
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelToken::Registration::~Registration() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->callbacks.erase(id_) != 0) return;
  // A callback that drops its own handle must not wait for itself to end.
  if (state_->runner != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running != id_; });
  }
}

}  // namespace tolvo::common
