/*
 * Measures how well a host can be reached by running the system's ping several times and reporting
 * to the "diag" window. A detached thread runs the series; each round starts one process, reads a
 * time in whole milliseconds from its output and emits a result event, and a summary event follows
 * the last round. Failed rounds count as missing times and do not end the series.
 */
#include "helper/src/app/diagnostics.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "common/child_process.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/text.h"

namespace tolvo::helper::app {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Rounds a run of digits with at most one point, half away from zero, exactly
// (no binary floating point). None when the run is empty or holds two points.
std::optional<std::uint64_t> round_decimal(std::string_view run) {
  const std::size_t point = run.find('.');
  if (point != std::string_view::npos && run.find('.', point + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view whole = run.substr(0, point);
  const std::string_view frac = point == std::string_view::npos ? std::string_view() : run.substr(point + 1);
  // Refuses an empty run and a lone point, but accepts ".5", which gives 1, and "7.", which gives
  // 7.
  if (whole.empty() && frac.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : whole) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // A number too large for 64 bits is held at the maximum instead of wrapping to a small,
    // believable time.
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  // The first digit after the point decides alone: "12.49" gives 12 and "12.5" gives 13. The bound
  // keeps a value already at the maximum from wrapping to 0.
  if (!frac.empty() && frac.front() >= '5' && value < kMax) ++value;
  return value;
}

}  // namespace

// Two echo requests 0.2 seconds apart, with 3 seconds for the whole run. The final "--" ends the
// options, so a host that begins with "-" is still read as a host; the host must therefore be
// appended last.
PingCommand default_ping_command() {
  PingCommand command;
#if defined(__APPLE__)
  command.argv_prefix = {"/sbin/ping", "-c", "2", "-i", "0.2", "-t", "3", "--"};
#else
  // iputils ping: "-w" is the overall deadline that "-t" is on macOS ("-t" is
  // the TTL here).
  command.argv_prefix = {"/usr/bin/ping", "-c", "2", "-i", "0.2", "-w", "3", "--"};
#endif
  return command;
}

// The last readable reply wins: "time=14.6 ms" followed by "time=9.2 ms" gives 9. Output without a
// reply gives none.
std::optional<std::uint64_t> parse_ping_rtt(std::string_view output) {
  std::optional<std::uint64_t> current;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Summary lines cover the whole run and are no single reply.
    if (line.starts_with("round-trip") || line.starts_with("rtt ")) continue;
    // This form gives only an upper bound and has no "time=" to parse, so it counts as 1.
    if (line.find("time<1ms") != std::string_view::npos || line.find("time<1 ms") != std::string_view::npos) {
      current = 1;
      continue;
    }
    const std::size_t at = line.find("time=");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 5);
    std::size_t n = 0;
    while (n < rest.size() && ((rest[n] >= '0' && rest[n] <= '9') || rest[n] == '.')) ++n;
    // A reply whose number cannot be read leaves the earlier value in place.
    if (auto v = round_decimal(rest.substr(0, n))) current = v;
  }
  return current;
}

std::optional<std::uint64_t> run_ping_once(const std::string& host, const PingCommand& command) {
  common::ProcessSpec spec;
  spec.argv = command.argv_prefix;
  spec.argv.push_back(host);
  common::RunLimits limits;
  limits.timeout = command.timeout;
  auto run = common::run_and_capture(std::move(spec), limits);
  // The exit status is not consulted here; the output decides, so one answered request out of two
  // is enough for a time.
  if (!run || run->timed_out) return std::nullopt;
  return parse_ping_rtt(common::utf8_lossy(run->out));
}

// Blocks its thread throughout. With twenty probes the pauses alone take 800 + 19 * 400 = 8400 ms,
// and the ping runs come on top.
void do_connection_diag(platform::shell::AppHandle& app, const std::string& host, const PingCommand& command) {
  using common::Json;
  app.sleep_for(std::chrono::milliseconds(800));
  std::vector<std::uint64_t> times;
  for (int attempt = 1; attempt <= kDiagProbes; ++attempt) {
    const auto ms = run_ping_once(host, command);
    if (ms) times.push_back(*ms);
    // Asked anew each round, as the window may close meanwhile. Probing goes on without it, and
    // only the events are skipped.
    if (app.window_exists("diag")) {
      app.emit("diag:result", Json{{"attempt", attempt},
                                   {"ms", ms ? Json(*ms) : Json()},
                                   {"success", ms.has_value()},
                                   {"total", kDiagProbes}});
    }
    if (attempt < kDiagProbes) app.sleep_for(std::chrono::milliseconds(400));
  }
  // The three times stay null when no probe succeeded, which also avoids dividing by zero below.
  Json done{{"avg_ms", nullptr},
            {"max_ms", nullptr},
            {"min_ms", nullptr},
            {"success_count", times.size()},
            {"total", kDiagProbes}};
  if (!times.empty()) {
    // The sum of twenty 64-bit times needs more than 64 bits to be exact.
    common::uint128 sum = 0;
    for (auto t : times) sum += t;
    // Integer division drops the remainder: 10 and 11 average to 10. An average cannot exceed the
    // largest time, so the cast loses nothing.
    done["avg_ms"] = static_cast<std::uint64_t>(sum / times.size());
    done["min_ms"] = *std::min_element(times.begin(), times.end());
    done["max_ms"] = *std::max_element(times.begin(), times.end());
  }
  if (app.window_exists("diag")) app.emit("diag:done", done);
}

common::Status start_connection_diag(std::shared_ptr<platform::shell::AppHandle> app, std::string host) {
  try {
    // The thread takes over both arguments, so the handle and host stay alive after this function
    // returns. An exception leaving a thread would end the program, hence the catch-all inside.
    std::thread([app = std::move(app), host = std::move(host)]() noexcept {
      try {
        do_connection_diag(*app, host);
      } catch (...) {
        // A run reports through its events only; nothing else is waiting on it.
      }
    }).detach();
  } catch (const std::system_error& e) {
    return common::fail(common::Code::kUnavailable, std::string("failed to spawn thread: ") + e.what());
  }
  // Success means only that the thread started; whether the host answers is told by the events.
  return {};
}

}  // namespace tolvo::helper::app
