// Pending<T>: one value that a completion handler delivers on some thread and
// another thread waits for. The extension's handlers run on its background
// queues while their progress changes need the main thread, so a wait on the
// main thread keeps the main queue running; elsewhere it simply blocks.
//
//   Pending<NSResult<ItemPtr>> found;
//   daemon.item(identifier, found.resolver());
//   auto item = found.wait();
//
// The resolver may be called once, from any thread, before or after wait()
// starts; later calls are ignored. wait() may be called once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/main_queue_pump.h"

namespace tolvo::extension::daemon {

template <class T>
class Pending {
 public:
  [[nodiscard]] std::function<void(T)> resolver() const {
    return [state = state_](T value) {
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (state->value) return;
        state->value.emplace(std::move(value));
      }
      state->cv.notify_all();
      platform::fileprovider::MainQueuePump::wake();
    };
  }

  [[nodiscard]] bool ready() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->value.has_value();
  }

  [[nodiscard]] T wait() {
    if (platform::fileprovider::isMainThread()) {
      platform::fileprovider::MainQueuePump::runUntil([&] { return ready(); });
    }
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->value.has_value(); });
    return std::move(*state_->value);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tolvo::extension::daemon
