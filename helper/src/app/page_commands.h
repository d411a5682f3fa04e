// The program's page commands: the one handler the shell hands every page call
// outside its built-in namespace. Runs on the main thread, one call at a time
// (the preferences read-modify-write relies on that).
#pragma once

#include <string_view>

#include "platform/shell/shell.h"

namespace tolvo::helper::app {

// The product's web site, opened by open_website.
inline constexpr std::string_view kProductWebsite = "https://tolvo.example";

// Runs the named command; not handled for any name outside the twelve (the
// shell then rejects the call with "Command X not found").
[[nodiscard]] platform::shell::CommandOutcome dispatch_command(const platform::shell::Invocation& call,
                                                               platform::shell::Shell& app);

}  // namespace tolvo::helper::app
