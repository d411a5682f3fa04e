#include "helper/src/jobs/job_context.h"

namespace tolvo::helper::jobs {

void JobContext::emit(std::string_view event, const common::Json& payload) noexcept {
  try {
    app_.emit(event, payload);
  } catch (...) {
    // The page misses this event; the job and its documents go on.
  }
}

}  // namespace tolvo::helper::jobs
