// The one way the bridge touches the process environment. The extension layer
// sets variables (container path, time-to-live settings) while bridge calls run
// on other threads, and getenv/setenv are not safe against each other, so every
// read here and every write by the extension goes through one process-wide lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::bridge::core {

// The variable's bytes, or nothing when it is unset.
[[nodiscard]] std::optional<std::string> env_read(std::string_view name);

// The variable as text, or nothing when it is unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> env_read_unicode(std::string_view name);

// Writers outside the bridge (the extension, tests) use these so that their
// changes are serialised with the bridge's reads. Returns false on failure.
bool env_write(std::string_view name, std::string_view value);
bool env_remove(std::string_view name);

// Runs fn under the same lock. For the few library calls that read the
// environment themselves (parser and locale creation, library start-up).
template <class Fn>
decltype(auto) with_environment_locked(Fn&& fn);

namespace internal {
std::mutex& environment_mutex();
}  // namespace internal

template <class Fn>
decltype(auto) with_environment_locked(Fn&& fn) {
  std::lock_guard<std::mutex> lock(internal::environment_mutex());
  return std::forward<Fn>(fn)();
}

}  // namespace tolvo::bridge::core
