// The web-view application shell as the program sees it: windows addressed by
// label, process-wide managed state, page calls routed to one command handler,
// and the application handle that workers use to reach the pages.
//
// Two backends implement it: WebKitGTK (webkit_shell.h) and a headless one
// (headless_shell.h) for tests and runs without a display.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "platform/shell/app_handle.h"

namespace tolvo::platform::shell {

// One window as the program asks for it. Sizes are the inner (page) size in
// logical points.
struct WindowSpec {
  std::string label;
  std::string page;  // relative to the page scheme, e.g. "progress.html"
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool decorations = true;  // system title bar and frame
  bool visible = true;      // shown as soon as it is built
  bool closable = true;     // false: the window manager's close request is ignored
  bool skip_taskbar = false;
  bool focused = true;
  // What the window shows before its page has painted, as CSS colour text
  // ("#f5f5f7"); the page's own background makes the page's arrival seamless.
  // Empty: the toolkit's own.
  std::string background;
};

// One call of a page: the command name as the page sent it, its keyed
// arguments (always a JSON object) and the label of the calling window.
struct Invocation {
  std::string command;
  common::Json args = common::Json::object();
  std::string window;
};

// What a command handler did with a call.
struct CommandOutcome {
  enum class Kind { kNotHandled, kReplied, kNoReply };
  Kind kind = Kind::kNotHandled;
  common::Result<common::Json> reply = common::Json();

  static CommandOutcome not_handled() { return {}; }
  static CommandOutcome replied(common::Result<common::Json> r) { return {Kind::kReplied, std::move(r)}; }
  // The handler ended the process (or will): the page's call stays unanswered.
  static CommandOutcome no_reply() { return {Kind::kNoReply, common::Json()}; }
};

class Shell;

// The program's own page commands. Runs on the main thread, one call at a
// time; a rejection's message is what the page's promise is rejected with.
using CommandHandler = std::function<CommandOutcome(const Invocation&, Shell&)>;

// Process-wide managed state: one value per type for the life of the process.
// Values are registered once and only read afterwards, from any thread.
class StateStore {
 public:
  // False (and the first value kept) when a value of this type exists.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<const T>(std::move(value));
    return inserted;
  }

  // Null when no value of this type was registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<const T> get() const {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<const T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<const void>> values_;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Window operations: main thread only. Errors name the label.
  [[nodiscard]] virtual common::Status create_window(const WindowSpec& spec) = 0;
  [[nodiscard]] virtual common::Status center_window(std::string_view label) = 0;
  [[nodiscard]] virtual common::Status show_window(std::string_view label) = 0;
  // The same request the window manager's close button sends.
  [[nodiscard]] virtual common::Status close_window(std::string_view label) = 0;
  // macOS "accessory" activation policy (no Dock icon, no menu bar of its
  // own). Linux desktops have no such notion: a no-op there.
  virtual void set_accessory_policy() = 0;

  // Any thread.
  [[nodiscard]] virtual bool window_exists(std::string_view label) const = 0;
  // The application handle; workers keep their clone as long as they run.
  [[nodiscard]] virtual std::shared_ptr<AppHandle> handle() = 0;

  StateStore& state() { return state_; }
  const StateStore& state() const { return state_; }

 private:
  StateStore state_;
};

}  // namespace tolvo::platform::shell
