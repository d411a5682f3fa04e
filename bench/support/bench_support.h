// What the benchmarks share: one side's figure over interleaved rounds with
// its failed runs left out and counted, the median of per-round ratios, timed
// program runs, a stop on Ctrl-C that still cleans up, and the parallel
// seeding of a test bed's bucket.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace tolvo::bench {

// A figure over its rounds: the median, the lowest and the highest round, and
// how many rounds it holds (0: nothing to show).
struct Spread {
  double median = 0, low = 0, high = 0;
  std::size_t count = 0;
};
[[nodiscard]] Spread spread(std::vector<double> rounds);
[[nodiscard]] double median(std::vector<double> rounds);

// One side's value in each round, in round order. A run that failed is kept
// as a gap: left out of every median and counted, never read as 0 s.
class Series {
 public:
  void add(std::optional<double> value) { rounds_.push_back(value); }
  void add_failed() { rounds_.emplace_back(); }
  [[nodiscard]] const std::vector<std::optional<double>>& rounds() const { return rounds_; }
  [[nodiscard]] std::optional<double> last() const { return rounds_.empty() ? std::nullopt : rounds_.back(); }
  [[nodiscard]] std::size_t failed() const;
  [[nodiscard]] std::vector<double> values() const;  // the runs that succeeded
  [[nodiscard]] Spread spread() const { return bench::spread(values()); }

 private:
  std::vector<std::optional<double>> rounds_;
};

// ours / peer in every round where both ran, summarised: the median of the
// per-round ratios with the lowest and the highest. A ratio of medians would
// pair one round's ours with another round's peer.
[[nodiscard]] Spread ratio_spread(const Series& ours, const Series& peer);

// "1.234 (1.100-1.400)"; "-" for an empty spread.
[[nodiscard]] std::string spread_text(const Spread& s, int decimals = 3);
// "0.812 s" or "failed"; for a round's line.
[[nodiscard]] std::string seconds_text(std::optional<double> seconds);
// "", or "  [2 of 5 runs failed]".
[[nodiscard]] std::string failures_text(const Series& s);

// One program run as a user runs it: the wall time from start to exit, or
// nothing when it could not start, timed out or did not exit 0; `why` then
// says which, with the end of its standard error. The child is always reaped
// (killed first on time-out).
struct TimedRun {
  std::optional<double> seconds;
  std::string out;  // when spec.out is piped
  std::string why;
};
[[nodiscard]] TimedRun run_timed(common::ProcessSpec spec,
                                 std::chrono::milliseconds timeout = std::chrono::minutes(20));

// "a,b,,c" -> {"a", "b", "", "c"}: the lists of the benches' options.
[[nodiscard]] std::vector<std::string> comma_list(const std::string& text);

// Ctrl-C, SIGTERM and SIGHUP no longer end the bench at once: they set a flag
// that the rounds look at between runs, so that the bench still stops its
// servers, unmounts, reaps its children and removes its files. Children in the
// same process group get the terminal's Ctrl-C themselves and end the run in
// progress.
void stop_on_signals();
[[nodiscard]] bool stop_requested();

// Calls `put(i)` for every i below `count` from `threads` threads at once (the
// test bed answers one request per connection slowly, many side by side
// quickly); returns how many calls answered false.
[[nodiscard]] std::size_t put_in_parallel(std::size_t count, const std::function<bool(std::size_t)>& put,
                                          int threads = 8);

}  // namespace tolvo::bench
