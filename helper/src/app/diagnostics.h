// Connection diagnostics: twenty pings of one target, each result and a
// summary sent to the "diag" page. A run never ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell/app_handle.h"

namespace tolvo::helper::app {

inline constexpr int kDiagProbes = 20;

// How one probe runs: the program with its options up to and including the
// end-of-options marker (the host follows it), and the probe's time limit.
struct PingCommand {
  std::vector<std::string> argv_prefix;
  std::chrono::milliseconds timeout{6000};
};

// The system's ping: two echo requests 0.2 s apart, stopping after 3 s.
[[nodiscard]] PingCommand default_ping_command();

// The round-trip time in whole milliseconds that ping's output reports; the
// last reply line decides, summary lines are skipped, "time<1 ms" reads 1 and
// decimals round half away from zero. Values beyond 64 bits are clamped.
[[nodiscard]] std::optional<std::uint64_t> parse_ping_rtt(std::string_view output);

// One probe; none when ping cannot start, prints no time, or outlives its
// time limit (it is then killed and reaped).
[[nodiscard]] std::optional<std::uint64_t> run_ping_once(const std::string& host,
                                                         const PingCommand& command = default_ping_command());

// One whole run on the calling thread: waits 800 ms, probes 20 times with
// 400 ms pauses between probes, sending "diag:result" after each probe and
// "diag:done" at the end while a window "diag" exists.
void do_connection_diag(platform::shell::AppHandle& app, const std::string& host,
                        const PingCommand& command = default_ping_command());

// Starts a run on a detached thread of its own that holds its handle clone.
[[nodiscard]] common::Status start_connection_diag(std::shared_ptr<platform::shell::AppHandle> app, std::string host);

}  // namespace tolvo::helper::app
