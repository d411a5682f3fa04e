/*
 * Stands in for the running application by writing down what a job asks of it: events, sleeps and
 * the exit code. One mutex guards all of it, so jobs may call from any thread while a test reads
 * copies. exit() only stores the code and returns, and wait_for_exit() is how another thread
 * learns of it.
 */
#include "platform/shell/recording_app.h"

#include <thread>

namespace tolvo::platform::shell {

void RecordingApp::emit(std::string_view event, const common::Json& payload) {
  std::lock_guard lock(mu_);
  events_.push_back({"", std::string(event), payload});
}

void RecordingApp::emit_to(std::string_view label, std::string_view event, const common::Json& payload) {
  std::lock_guard lock(mu_);
  // An event for a label not given to add_window() is dropped without a record.
  if (windows_.find(label) == windows_.end()) return;
  events_.push_back({std::string(label), std::string(event), payload});
}

bool RecordingApp::window_exists(std::string_view label) const {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}

bool RecordingApp::shows_pages() const {
  std::lock_guard lock(mu_);
  return shows_pages_;
}

void RecordingApp::set_shows_pages(bool on) {
  std::lock_guard lock(mu_);
  shows_pages_ = on;
}

void RecordingApp::sleep_for(std::chrono::milliseconds duration) {
  bool real;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(duration);
    real = real_sleep_;
  }
  // Slept outside the lock, so other threads can go on recording and reading meanwhile.
  if (real) std::this_thread::sleep_for(duration);
}

void RecordingApp::exit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first code is kept: exit(1) followed by exit(0) leaves 1.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

void RecordingApp::add_window(std::string label) {
  std::lock_guard lock(mu_);
  windows_.insert(std::move(label));
}

void RecordingApp::set_real_sleep(bool on) {
  std::lock_guard lock(mu_);
  real_sleep_ = on;
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::chrono::milliseconds> RecordingApp::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::optional<int> RecordingApp::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

bool RecordingApp::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The condition is tested before waiting, so an exit that came earlier returns true at once.
  return cv_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
}

}  // namespace tolvo::platform::shell
