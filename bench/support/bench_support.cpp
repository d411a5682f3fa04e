/*
 * Turns timed runs into the medians, ratios and text the benches print, and holds their stop flag
 * and parallel seeding. A run that fails leaves run_timed() without seconds; stored in a Series
 * that becomes a gap, which values() drops before spread() sorts and summarises the rest.
 * ratio_spread() works on the raw rounds instead, because it needs both sides still matched by
 * index.
 */
#include "bench/support/bench_support.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <thread>
#include <utility>

namespace tolvo::bench {
namespace {

// Written from a signal handler: lock-free by the standard's guarantee.
std::atomic_flag g_stop = ATOMIC_FLAG_INIT;

extern "C" void note_stop(int) { g_stop.test_and_set(); }

// The end of a child's standard error, for one line of a report.
std::string tail_of(const std::string& err) {
  constexpr std::size_t kTail = 400;
  std::string t = err.size() > kTail ? "..." + err.substr(err.size() - kTail) : err;
  std::replace(t.begin(), t.end(), '\n', ' ');
  return t;
}

}  // namespace

Spread spread(std::vector<double> rounds) {
  if (rounds.empty()) return {};
  std::sort(rounds.begin(), rounds.end());
  const std::size_t n = rounds.size();
  // An odd count takes the middle value; an even one averages the two middle ones, so {1, 2, 4, 9}
  // gives 3.
  return {n % 2 ? rounds[n / 2] : (rounds[n / 2 - 1] + rounds[n / 2]) / 2, rounds.front(), rounds.back(), n};
}

double median(std::vector<double> rounds) { return spread(std::move(rounds)).median; }

std::size_t Series::failed() const {
  return static_cast<std::size_t>(std::count(rounds_.begin(), rounds_.end(), std::nullopt));
}

std::vector<double> Series::values() const {
  std::vector<double> v;
  for (const auto& r : rounds_) {
    if (r) v.push_back(*r);
  }
  return v;
}

Spread ratio_spread(const Series& ours, const Series& peer) {
  std::vector<double> ratios;
  const std::size_t n = std::min(ours.rounds().size(), peer.rounds().size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = ours.rounds()[i];
    const auto& b = peer.rounds()[i];
    // A gap on either side drops the pair, as does a peer value of zero: ours {2, failed, 3}
    // against {1, 1, 2} leaves 2 and 1.5, median 1.75.
    if (a && b && *b > 0) ratios.push_back(*a / *b);
  }
  return spread(std::move(ratios));
}

std::string spread_text(const Spread& s, int decimals) {
  if (s.count == 0) return "-";
  char text[96];
  std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.low, decimals, s.high);
  return text;
}

std::string seconds_text(std::optional<double> seconds) {
  if (!seconds) return "failed";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", *seconds);
  return text;
}

std::string failures_text(const Series& s) {
  if (s.failed() == 0) return "";
  return "  [" + std::to_string(s.failed()) + " of " + std::to_string(s.rounds().size()) + " runs failed]";
}

TimedRun run_timed(common::ProcessSpec spec, std::chrono::milliseconds timeout) {
  // Copied now, because spec is moved from before the messages below are built.
  const std::string name = spec.argv.empty() ? "?" : spec.argv[0];
  const auto start = std::chrono::steady_clock::now();
  auto run = common::run_and_capture(std::move(spec), {.timeout = timeout});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  TimedRun t;
  if (!run) {
    t.why = name + " did not start: " + run.error().message;
    return t;
  }
  t.out = std::move(run->out);
  // Tested before the exit status, so that a child killed at its limit is reported as timed out.
  if (run->timed_out) {
    t.why = name + " timed out: " + tail_of(run->err);
  } else if (!run->status.success()) {
    t.why =
        name + " exited " +
        (run->status.signaled ? "on signal " + std::to_string(run->status.signal) : std::to_string(run->status.code)) +
        ": " + tail_of(run->err);
  } else {
    t.seconds = seconds;
  }
  return t;
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  // An empty text yields no items, and a trailing comma adds none: "a," gives {"a"}.
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

void stop_on_signals() {
  struct sigaction action {};
  action.sa_handler = note_stop;
  // Lets an interrupted read or waitpid carry on instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

bool stop_requested() { return g_stop.test(); }

std::size_t put_in_parallel(std::size_t count, const std::function<bool(std::size_t)>& put, int threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < threads; ++t) {
    putters.emplace_back([&] {
      // Each thread takes the next untaken index, so put runs once per index, in no fixed order
      // and concurrently with itself.
      for (std::size_t i; (i = next++) < count;) {
        if (!put(i)) ++failures;
      }
    });
  }
  // The threads use this function's locals by reference, so they must end before it returns.
  for (auto& t : putters) t.join();
  return failures.load();
}

}  // namespace tolvo::bench
