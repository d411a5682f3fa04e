// What both backends share: the window table that workers may query, the
// listeners of each page, the event path from any thread to the pages, the
// routing of page calls (built-in commands through the access table, the
// program's own to its handler) and the application handle.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/event_queue.h"
#include "platform/shell/shell.h"
#include "platform/shell/shell_context.h"

namespace tolvo::platform::shell {

// Default seams of a real run: sleep on the calling thread; flush the standard
// streams and _exit, which is safe from a worker thread while the loop runs.
[[nodiscard]] ProcessSeams real_process_seams();

class ShellBase : public Shell {
 public:
  ~ShellBase() override;
  ShellBase(const ShellBase&) = delete;
  ShellBase& operator=(const ShellBase&) = delete;

  [[nodiscard]] bool window_exists(std::string_view label) const override;
  [[nodiscard]] std::shared_ptr<AppHandle> handle() override;
  [[nodiscard]] const ShellContext& context() const noexcept { return context_; }

  // Runs the main loop until quit() or until the last window has closed;
  // returns the code given to quit() (0 otherwise).
  virtual int run() = 0;
  virtual void quit(int code) = 0;

  // Builds every declared window (hidden ones stay hidden, their pages load).
  // Main thread, once, before the start-up hook runs.
  [[nodiscard]] common::Status create_declared_windows();

  // The event path and window table that outlive the shell while workers
  // hold the application handle.
  struct Core;

  // Tuning of the event path (main thread only, before events flow).
  struct EventLimits {
    std::size_t queue_capacity = 4096;    // unmergeable events waiting for the main thread
    std::size_t backlog_capacity = 1024;  // unmergeable events waiting for one page
    std::size_t batch_size = 512;         // events per hand-over to a page
    int in_flight = 2;                    // hand-overs a page may have outstanding
  };

 protected:
  ShellBase(ShellContext context, CommandHandler handler, ProcessSeams seams, EventLimits limits);

  // The thread that runs the loop; producers there are never blocked.
  void set_main_thread();
  // False when no page can ever be shown (no display): jobs skip their waits
  // for a page (AppHandle::shows_pages).
  void set_shows_pages(bool shows);

  // Window table, main thread.
  void window_added(const std::string& label);
  void window_removed(const std::string& label);
  [[nodiscard]] std::size_t window_count() const;

  // One page call, as the page's bridge posted it ({"cmd", "args"} as JSON
  // text), from the window `window` whose page shows `page_url`. nullopt when
  // the call stays unanswered (the handler ends the process).
  [[nodiscard]] std::optional<common::Result<common::Json>> route_page_call(const std::string& window,
                                                                            std::string_view page_url,
                                                                            std::string_view message);

  // Main thread: hands queued events to the pages that listen for them.
  void pump_events();
  // Main thread: an asynchronous hand-over to `label` has completed.
  void delivery_finished(const std::string& label);

  // Stops the event path; backends call it first in their destructor.
  void detach_events();

  // Called on the emitting thread for every event (headless recording).
  void set_emit_observer(std::function<void(const QueuedEvent&)> observer);

  // Backend hooks.
  // Thread-safe; must make the main thread call pump_events(): at once for
  // kNow, within a frame or so for kSoon (only progress is waiting, and the
  // newer events that arrive meanwhile merge instead of waking it again).
  virtual void wake_main_thread(EventQueue::Wake how) = 0;
  // Hands a JSON array of [name, payload] pairs to the page. True when the
  // page has it already; false when delivery_finished() will follow.
  virtual bool deliver_batch(const std::string& label, std::string batch_json) = 0;
  [[nodiscard]] virtual common::Status start_dragging(const std::string& label) = 0;

 private:
  struct PageEvents {
    std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners;
    MergingFifo backlog;
    int in_flight = 0;
  };

  [[nodiscard]] common::Result<common::Json> run_builtin(const std::string& window, const std::string& name,
                                           const common::Json& args);
  void flush(const std::string& label, PageEvents& page);
  void update_paused();

  ShellContext context_;
  CommandHandler handler_;
  EventLimits limits_;
  std::shared_ptr<Core> core_;
  std::map<std::string, PageEvents, std::less<>> pages_;
  bool paused_ = false;
  bool pumping_ = false;
};

}  // namespace tolvo::platform::shell
