// Headless AppHandle that records what a job did; for tests and display-less runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/shell/app_handle.h"

namespace tolvo::platform::shell {

struct RecordedEvent {
  std::string target;  // empty for a broadcast
  std::string event;
  common::Json payload;
};

class RecordingApp : public AppHandle {
 public:
  void emit(std::string_view event, const common::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const common::Json& payload) override;
  [[nodiscard]] bool window_exists(std::string_view label) const override;
  [[nodiscard]] bool shows_pages() const override;
  void sleep_for(std::chrono::milliseconds duration) override;
  void exit(int code) override;

  void add_window(std::string label);
  // When set, sleep_for really sleeps (for runs without a display).
  void set_real_sleep(bool on);
  // False plays a run without a display (no page to wait for).
  void set_shows_pages(bool on);

  [[nodiscard]] std::vector<RecordedEvent> events() const;
  [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;
  [[nodiscard]] std::optional<int> exit_code() const;
  // Blocks until exit() was called or the time-out passed.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::set<std::string, std::less<>> windows_;
  std::optional<int> exit_code_;
  bool real_sleep_ = false;
  bool shows_pages_ = true;
};

}  // namespace tolvo::platform::shell
