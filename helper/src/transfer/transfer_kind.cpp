/*
 * Turns a result document into the job's ending, which one function runs at once and the other
 * only returns to its caller.
 */
#include "helper/src/transfer/transfer_kind.h"

namespace tolvo::helper::transfer {

void finish_transfer_job(jobs::JobContext& context, const TransferKind& kind, const common::Json& document,
                         const std::string& result_path) {
  jobs::finish_job(context, jobs::result_ending(std::string(kind.done_event), document, result_path));
}

jobs::JobEnding transfer_failure_ending(const TransferKind& kind, const std::string& result_path,
                                        const std::string& message) {
  // The fallback goes along although a message is given, because failure_document chooses between
  // them.
  return jobs::result_ending(std::string(kind.done_event),
                             failure_document(plain_failure(common::Code::kInternal, message), kind.fallback),
                             result_path);
}

}  // namespace tolvo::helper::transfer
