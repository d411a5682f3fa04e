// What the helper asks of the operating system beyond POSIX: the user's
// folders, the opener for URLs and folders, and the Services menu refresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvo::platform::system {

// $HOME as text; kNotFound when unset or empty.
[[nodiscard]] common::Result<std::filesystem::path> home_dir();

// $HOME exactly as set, an empty value included; nothing when unset. For the
// rules that tell an empty HOME from an unset one.
[[nodiscard]] std::optional<std::string> home_variable();

// The running program's own path; the error is the system's description.
[[nodiscard]] common::Result<std::filesystem::path> executable_path();

// $TMPDIR when set, otherwise the per-user temporary folder, otherwise /tmp.
[[nodiscard]] std::filesystem::path temp_dir();

// Hands a URL or a path to the desktop's opener (/usr/bin/open on macOS,
// xdg-open here) as its one argument, with our standard streams, and waits.
// The error is the system's description when the opener cannot start.
[[nodiscard]] common::Result<int> open_with_system(std::string_view target);

// The opener's program (for messages and tests).
[[nodiscard]] const char* opener_program() noexcept;

// Asks the system to rebuild its Services menu ("pbs -flush" on macOS). Linux
// has no such menu cache: a successful no-op here.
[[nodiscard]] common::Status refresh_services_menu();

}  // namespace tolvo::platform::system
