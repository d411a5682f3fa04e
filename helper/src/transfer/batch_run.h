// The run both batch jobs share: one HTTP client for every request, the
// counters their "copy:progress" events and result documents report, and the
// loop over the record's operations in list order.
//
// Each operation is announced by a "copy:progress" event with the counters as
// they stand, then carried out by the job; the first failure ends the batch
// and later operations are not started. The token is looked at before each
// operation (and the client's requests watch it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/http_client.h"
#include "helper/src/jobs/job_context.h"
#include "helper/src/transfer/failures.h"

namespace tolvo::helper::transfer {

struct BatchCounters {
  std::uint64_t files_copied = 0;
  std::uint64_t bytes_transferred = 0;
  std::uint64_t server_side_copies = 0;  // always 0 in a batch copy
};

// What an operation's events name: its "current_file" and its "method".
struct OperationStart {
  const std::string& filename;
  std::string_view method;
};

// The state of one batch while its operations run.
class BatchRun {
 public:
  BatchRun(jobs::JobContext& context, common::HttpClient& client, std::uint64_t bytes_total, std::uint64_t files_total)
      : context_(context), client_(client), bytes_total_(bytes_total), files_total_(files_total) {}

  [[nodiscard]] common::HttpClient& client() const { return client_; }
  [[nodiscard]] const common::CancelToken& token() const { return context_.token(); }
  [[nodiscard]] BatchCounters& counters() { return counters_; }

  // "copy:progress" for the operation named by `start`, with "bytes_done" as
  // given and the other counters as they stand.
  void progress(std::uint64_t bytes_done, const OperationStart& start);

 private:
  jobs::JobContext& context_;
  common::HttpClient& client_;
  std::uint64_t bytes_total_;
  std::uint64_t files_total_;
  BatchCounters counters_;
};

namespace internal {

[[nodiscard]] Outcome<BatchCounters> run_batch(jobs::JobContext& context, std::uint64_t bytes_total, std::size_t count,
                                               const std::function<OperationStart(std::size_t)>& start,
                                               const std::function<Outcome<void>(std::size_t, BatchRun&)>& carry_out);

}  // namespace internal

// The work of a batch job: "cancelled" when the token has fired, the client
// (its failure ends the work), then each of `ops` announced as `start` names
// it and carried out by `carry_out`. Yields the counters of the whole batch.
template <class Op, class Start, class CarryOut>
[[nodiscard]] Outcome<BatchCounters> run_batch(jobs::JobContext& context, const std::vector<Op>& ops,
                                               std::uint64_t bytes_total, Start start, CarryOut carry_out) {
  return internal::run_batch(
      context, bytes_total, ops.size(), [&](std::size_t i) { return start(ops[i]); },
      [&](std::size_t i, BatchRun& run) { return carry_out(ops[i], run); });
}

}  // namespace tolvo::helper::transfer
