// What a job worker sees of the window application: events to pages, the
// window table, and the process's clock and exit as seams, so tests run jobs
// in-process without sleeping or exiting.
#pragma once

#include <chrono>
#include <functional>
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
  // A progress event (a name ending in ":progress") whose payload is made
  // only if a page is handed it: a transfer emits one per chunk, and most of
  // them are replaced by a newer one before the main thread gets to them.
  // `payload` runs at most once, on any thread, after this call returns, so
  // it must own what it reads.
  virtual void emit_progress(std::string_view event, std::function<common::Json()> payload) {
    emit(event, payload());
  }
  [[nodiscard]] virtual bool window_exists(std::string_view label) const = 0;
  // False in a run without a display: no page will ever listen, so nothing
  // waits for one.
  [[nodiscard]] virtual bool shows_pages() const { return true; }

  // Seams: the real application sleeps and ends the process (flushing first);
  // the recording one notes the call and returns at once.
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  virtual void exit(int code) = 0;
};

}  // namespace tolvo::platform::shell
