#include "helper/src/jobs/job_frame.h"

#include <exception>
#include <iostream>
#include <utility>

#include "common/atomic_file.h"

namespace tolvo::helper::jobs {
namespace {

bool succeeded(const common::Json& payload) {
  if (!payload.is_object()) return false;
  const auto ok = payload.find("ok");
  return ok != payload.end() && ok->is_boolean() && ok->get<bool>();
}

void write_document(const JobDocument& d) noexcept {
  if (d.path.empty()) return;
  try {
    auto written =
        common::write_file_atomic(d.path, common::dump_compact(d.document), {.create_parents = d.create_parents});
    // The done event tells the page; the plug-in, which reads the file, is
    // told on standard error.
    if (!written) std::cerr << "write " << d.path.native() << " failed: " << written.error().message << '\n';
  } catch (...) {
  }
}

// The one wait after the done event: long enough for the page to show the
// outcome, longer when there is a failure to read. Without a display there
// is no page to read it.
void linger(JobContext& context, bool success) noexcept {
  try {
    if (!context.app().shows_pages()) return;
    context.app().sleep_for(success ? kLingerAfterSuccess : kLingerAfterFailure);
  } catch (...) {
  }
}

}  // namespace

JobEnding result_ending(std::string done_event, common::Json document, std::filesystem::path result_path,
                        bool create_parents) {
  JobEnding ending{std::move(done_event), document, {}};
  ending.documents.push_back({std::move(result_path), std::move(document), create_parents});
  return ending;
}

void wait_for_page(JobContext& context) {
  context.page_ready_ = true;
  if (context.app().shows_pages()) context.app().sleep_for(kPageWait);
}

void finish_job(JobContext& context, const JobEnding& ending) noexcept {
  context.finished_ = true;
  for (const JobDocument& d : ending.documents) write_document(d);
  if (!ending.done_event.empty()) context.emit(ending.done_event, ending.payload);
  linger(context, succeeded(ending.payload));
  try {
    context.app().exit(0);
  } catch (...) {
  }
}

JobEnding internal_failure_ending(std::string done_event, std::filesystem::path document_path,
                                  const std::string& message) {
  common::Json doc{{"error_code", "internal_error"}, {"message", message}, {"ok", false}, {"status", "error"}};
  return result_ending(std::move(done_event), std::move(doc), std::move(document_path), true);
}

namespace internal {

void run_bound(BoundJob& job, std::string_view name, JobContext& context) noexcept {
  std::string message;
  try {
    if (!job.available()) {
      message = std::string(name) + " is not available in this build";
    } else {
      job.run(context);
      // A runner that returned without its ending would leave a window
      // without a close button on the screen for good.
      message = std::string(name) + " failed";
    }
  } catch (const std::exception& e) {
    try {
      message = std::string(name) + " failed: " + e.what();
    } catch (...) {
    }
  } catch (...) {
    try {
      message = std::string(name) + " failed";
    } catch (...) {
    }
  }
  // A job that ended itself and then threw has had its ending.
  if (context.finished()) return;
  JobEnding ending;
  try {
    ending = job.failure(message);
  } catch (...) {
    // Still an ending: no document and no event, but the failure linger and the exit.
  }
  try {
    if (!context.page_ready()) wait_for_page(context);
  } catch (...) {
  }
  finish_job(context, ending);
}

}  // namespace internal
}  // namespace tolvo::helper::jobs
