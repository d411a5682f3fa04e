#include "helper/src/jobs/job_context.h"

namespace tolvo::helper::jobs {

void JobContext::emit(std::string_view event, const common::Json& payload) noexcept {
  try {
    app_.emit(event, payload);
  } catch (...) {
    // The page misses this event; the job and its documents go on.
  }
}

void JobContext::emit_progress(std::string_view event, std::function<common::Json()> payload) noexcept {
  try {
    app_.emit_progress(event, std::move(payload));
  } catch (...) {
  }
}

}  // namespace tolvo::helper::jobs
