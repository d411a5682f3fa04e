// How a transfer job ends through the job frame. The four kinds differ only
// in their done event and the message of a failure that has no text one;
// each ends with its result document written at the record's "result_path"
// (no parent folder is created: a missing one loses the file), then the done
// event, the linger and the exit.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "helper/src/jobs/job_frame.h"
#include "helper/src/transfer/failures.h"

namespace tolvo::helper::transfer {

// Both texts name string literals: a kind outlives every job of the process.
struct TransferKind {
  std::string_view done_event;  // "upload:done" or "copy:done"
  std::string_view fallback;    // "upload failed", "download failed", ...
};

// The ending of a job that ran its course, whatever the outcome.
void finish_transfer_job(jobs::JobContext& context, const TransferKind& kind, const common::Json& document,
                         const std::string& result_path);

// The ending of a job that failed outside its own steps: the result document
// of a plain failure with `message`.
[[nodiscard]] jobs::JobEnding transfer_failure_ending(const TransferKind& kind, const std::string& result_path,
                                                      const std::string& message);

// A transfer kind for the start-up hook: its runner and its failure ending.
template <class Args>
[[nodiscard]] jobs::Job<Args> transfer_job(jobs::Runner<Args> run, TransferKind kind) {
  return {std::move(run), [kind](const Args& args, const std::string& message) {
            return transfer_failure_ending(kind, args.result_path, message);
          }};
}

}  // namespace tolvo::helper::transfer
