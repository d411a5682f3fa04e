// Driving the main queue: what the system's run loop does on macOS, done here
// by the program that hosts the extension (and by tests) on the main thread.
//
//   // main thread, after creating the extension object:
//   MainQueuePump::runUntil([&] { return finished.load(); });
//   // another thread, when `finished` turns true:
//   MainQueuePump::wake();
//
// Every function except wake() must be called on the main thread; a call on
// another thread is a programming error and ends the process with a message.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace tolvo::platform::fileprovider {

class MainQueuePump {
 public:
  MainQueuePump() = delete;

  using Clock = std::chrono::steady_clock;

  // Runs the tasks queued now and those they queue in turn, until none is
  // left; returns how many ran. Never waits for new work.
  static std::size_t drain();

  // Runs tasks as they arrive until done() holds. done() is checked before
  // the first wait, after every task and whenever wake() is called (and at
  // least every 50 ms, so a missed wake() only delays). Returns true when
  // done() held, false when the deadline passed first.
  static bool runUntil(const std::function<bool()>& done,
                       std::optional<Clock::time_point> deadline = std::nullopt);

  // Any thread: makes a waiting runUntil() check done() again.
  static void wake();
};

}  // namespace tolvo::platform::fileprovider
