/*
 * Runs a batch one operation at a time, stopping at the first failure or cancellation. The loop
 * announces an operation and hands it to carry_out, which updates the shared counters through
 * BatchRun; the next announcement then shows the new totals.
 */
#include "helper/src/transfer/batch_run.h"

#include "helper/src/jobs/progress_events.h"
#include "helper/src/transfer/exchange.h"

namespace tolvo::helper::transfer {

// files_done counts finished copies, so it leaves out the file being announced.
void BatchRun::progress(std::uint64_t bytes_done, const OperationStart& start) {
  jobs::emit_copy_progress(context_, {.bytes_done = bytes_done,
                                      .bytes_total = bytes_total_,
                                      .current_file = start.filename,
                                      .files_done = counters_.files_copied,
                                      .files_total = files_total_,
                                      .method = start.method,
                                      .server_side_copies = counters_.server_side_copies});
}

namespace internal {

Outcome<BatchCounters> run_batch(jobs::JobContext& context, std::uint64_t bytes_total, std::size_t count,
                                 const std::function<OperationStart(std::size_t)>& start,
                                 const std::function<Outcome<void>(std::size_t, BatchRun&)>& carry_out) {
  if (context.token().is_cancelled()) return std::unexpected(cancelled_failure());
  auto client = build_transfer_client();
  if (!client) return std::unexpected(client.error());
  // The run refers to the client and the context without owning them, so carry_out must not keep
  // it beyond the call.
  BatchRun run(context, *client, bytes_total, count);
  for (std::size_t i = 0; i < count; ++i) {
    if (run.token().is_cancelled()) return std::unexpected(cancelled_failure());
    run.progress(run.counters().bytes_transferred, start(i));
    if (Outcome<void> done = carry_out(i, run); !done) return std::unexpected(done.error());
  }
  // The token is not looked at again after the last operation, so a batch that completed still
  // yields its counters.
  return run.counters();
}

}  // namespace internal
}  // namespace tolvo::helper::transfer
