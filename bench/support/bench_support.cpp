#include "bench/support/bench_support.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace tolvo::bench {

Spread spread(std::vector<double> rounds) {
  if (rounds.empty()) return {};
  std::sort(rounds.begin(), rounds.end());
  const std::size_t n = rounds.size();
  return {n % 2 ? rounds[n / 2] : (rounds[n / 2 - 1] + rounds[n / 2]) / 2, rounds.front(), rounds.back()};
}

double median(std::vector<double> rounds) { return spread(std::move(rounds)).median; }

std::size_t put_in_parallel(std::size_t count, const std::function<bool(std::size_t)>& put, int threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failures{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < threads; ++t) {
    putters.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) {
        if (!put(i)) ++failures;
      }
    });
  }
  for (auto& t : putters) t.join();
  return failures.load();
}

}  // namespace tolvo::bench
