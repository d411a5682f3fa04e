// The one way the bridge touches the process environment. The extension layer
// sets variables (container path, time-to-live settings) while bridge calls run
// on other threads, and getenv/setenv are not safe against each other, so every
// read here and every write by the extension goes through one process-wide lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvo::bridge {

// The variable's bytes, or nothing when it is unset.
[[nodiscard]] std::optional<std::string> env_read(std::string_view name);

// The variable as text, or nothing when it is unset or not valid UTF-8.
[[nodiscard]] std::optional<std::string> env_read_unicode(std::string_view name);

// Writers outside the bridge (the extension, tests) use these so that their
// changes are serialised with the bridge's reads. Returns false on failure.
bool env_write(std::string_view name, std::string_view value);
bool env_remove(std::string_view name);

}  // namespace tolvo::bridge
