// The shell on WebKitGTK 4.1 and GTK 3: real windows on the main thread, pages
// served from the page table through the "tolvo" URI scheme, the page object
// injected before any page script, page calls over a script message channel
// with replies, and events handed to the pages as JSON function arguments.
//
// Safety: page calls are accepted only from web views showing our own pages;
// every navigation away from them and every new-window request is refused;
// the context menu (Reload) is off; windows built with closable=false ignore
// the window manager's close request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell_base.h"

namespace tolvo::platform::shell {

class WebKitShell final : public ShellBase {
 public:
  struct Options {
    ProcessSeams seams;  // empty members: the real sleep and exit
    EventLimits limits;
  };

  // Initialises GTK on first use; false when there is no display to use.
  [[nodiscard]] static bool display_available();

  // Requires display_available(). Construct, run and destroy on one thread.
  WebKitShell(ShellContext context, CommandHandler handler, Options options);
  ~WebKitShell() override;

  [[nodiscard]] common::Status create_window(const WindowSpec& spec) override;
  [[nodiscard]] common::Status center_window(std::string_view label) override;
  [[nodiscard]] common::Status show_window(std::string_view label) override;
  [[nodiscard]] common::Status close_window(std::string_view label) override;
  void set_accessory_policy() override {}

  // Runs the GTK loop until quit() or until the last window has closed;
  // returns the code given to quit() (0 otherwise).
  int run() override;
  void quit(int code) override;

  // ---- For tests: driving the loop and looking into windows and pages. ----

  // Iterates the main loop until `done` holds or the time-out passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  struct Geometry {
    int x = 0, y = 0;                       // window position on the screen
    int inner_width = 0, inner_height = 0;  // the web view's allocation
    bool visible = false, resizable = true, decorated = true, deletable = true;
    int outer_width = 0, outer_height = 0;                        // the window's own size
    int area_x = 0, area_y = 0, area_width = 0, area_height = 0;  // work area of its monitor
  };
  [[nodiscard]] std::optional<Geometry> geometry(std::string_view label) const;
  [[nodiscard]] int drag_requests(std::string_view label) const;
  // The address the window's web view shows now.
  [[nodiscard]] std::string current_url(std::string_view label) const;

  // Runs `body` as an async function in the page and returns its result as JSON
  // (the error text when it throws or rejects).
  [[nodiscard]] common::Result<common::Json> evaluate(std::string_view label, std::string_view body,
                                                      std::chrono::milliseconds timeout);

  // Loads a page from an outside address into the window, passing the
  // navigation guard once, so tests can check what such a page may do.
  [[nodiscard]] common::Status load_foreign_page_for_testing(std::string_view label, std::string_view html,
                                                             std::string_view base_url);

 protected:
  void wake_main_thread(EventQueue::Wake how) override;
  bool deliver_batch(const std::string& label, std::string batch_json) override;
  [[nodiscard]] common::Status start_dragging(const std::string& label) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::platform::shell
