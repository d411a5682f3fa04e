// The shell without a display: windows, states and events are recorded, page
// calls can be played by a test, and the main-thread loop runs posted tasks.
// Used by tests and by runs on a machine without a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/shell_base.h"

namespace tolvo::platform::shell {

class HeadlessShell final : public ShellBase {
 public:
  struct Options {
    ProcessSeams seams;  // empty members: the real sleep and exit
    EventLimits limits;
    bool record_emits = false;             // keep every emitted event (tests)
    // false: no display; showing a hidden window fails, no page ever listens
    // and jobs skip their waits for one
    bool can_show = true;
    std::set<std::string> refuse_windows;  // labels whose creation fails (tests)
  };

  struct WindowRecord {
    WindowSpec spec;
    bool visible = false;
    int center_requests = 0;
    int drag_requests = 0;
    // Events handed to the page, in order: name and payload.
    std::vector<std::pair<std::string, common::Json>> events;
  };

  HeadlessShell(ShellContext context, CommandHandler handler, Options options);
  ~HeadlessShell() override;

  [[nodiscard]] common::Status create_window(const WindowSpec& spec) override;
  [[nodiscard]] common::Status center_window(std::string_view label) override;
  [[nodiscard]] common::Status show_window(std::string_view label) override;
  [[nodiscard]] common::Status close_window(std::string_view label) override;
  void set_accessory_policy() override {}

  // Runs posted tasks on the calling thread until quit() or until the last
  // window has closed; returns the exit code given to quit() (0 otherwise).
  int run() override;
  void quit(int code) override;
  // Thread-safe.
  void post(std::function<void()> task);
  // Runs the tasks posted so far, then returns.
  void run_pending();
  // Runs tasks until `done` holds or the time-out passes; true when it held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // What a test looks at.
  [[nodiscard]] std::optional<WindowRecord> window(std::string_view label) const;
  [[nodiscard]] std::vector<std::string> window_labels() const;
  [[nodiscard]] std::vector<QueuedEvent> emitted() const;

  // Plays a page call from the window `label`, as its page would send it;
  // `page_url` defaults to the window's own page. nullopt: no answer came.
  std::optional<common::Result<common::Json>> invoke(std::string_view label, std::string_view command,
                                                     common::Json args = common::Json::object(),
                                                     std::optional<std::string> page_url = std::nullopt);

 protected:
  void wake_main_thread(EventQueue::Wake how) override;
  bool deliver_batch(const std::string& label, std::string batch_json) override;
  [[nodiscard]] common::Status start_dragging(const std::string& label) override;

 private:
  WindowRecord* find(std::string_view label);
  const WindowRecord* find(std::string_view label) const;

  Options options_;
  std::vector<WindowRecord> windows_;  // main thread

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;  // under mu_
  bool quit_ = false;                        // under mu_
  int exit_code_ = 0;                        // under mu_
  std::vector<QueuedEvent> emitted_;         // under mu_
};

}  // namespace tolvo::platform::shell
