// What the benchmarks share: the summary of a figure's rounds and the
// parallel seeding of a test bed's bucket.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace tolvo::bench {

// A figure over its rounds: the median, the lowest and the highest round.
struct Spread {
  double median = 0, low = 0, high = 0;
};
[[nodiscard]] Spread spread(std::vector<double> rounds);
[[nodiscard]] double median(std::vector<double> rounds);

// Calls `put(i)` for every i below `count` from `threads` threads at once (the
// test bed answers one request per connection slowly, many side by side
// quickly); returns how many calls answered false.
[[nodiscard]] std::size_t put_in_parallel(std::size_t count, const std::function<bool(std::size_t)>& put,
                                          int threads = 8);

}  // namespace tolvo::bench
