// Cooperative cancellation. Copies of a token share one state: cancelling any
// copy cancels them all, and a cancelled token never resets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tolvo::common {

class CancelToken {
 public:
  CancelToken();

  // Thread-safe. Runs every registered callback once, on the calling thread.
  void cancel();
  [[nodiscard]] bool is_cancelled() const noexcept;

  // Sleeps for `duration` or until cancelled; returns true when cancelled.
  bool wait_for(std::chrono::milliseconds duration) const;

  // Registers a callback run on cancel (at once when already cancelled). The
  // registration lasts as long as the returned handle; the callback must be
  // cheap and must not call back into this token.
  class Registration {
   public:
    Registration() = default;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class CancelToken;
    struct State;
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

 private:
  std::shared_ptr<Registration::State> state_;
};

}  // namespace tolvo::common
