// What a job worker sees of the window application: events to pages, the
// window table, and the process's clock and exit as seams, so tests run jobs
// in-process without sleeping or exiting.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tolvo::platform::shell {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Broadcast to every window. Callable from any thread; events are delivered
  // on the main thread in the order they were emitted.
  virtual void emit(std::string_view event, const common::Json& payload) = 0;
  // To the one window with this label; dropped when it does not exist.
  virtual void emit_to(std::string_view label, std::string_view event, const common::Json& payload) = 0;
  [[nodiscard]] virtual bool window_exists(std::string_view label) const = 0;

  // Seams: the real application sleeps and ends the process (flushing first);
  // the recording one notes the call and returns at once.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  virtual void exit(int code) = 0;
};

}  // namespace tolvo::platform::shell
