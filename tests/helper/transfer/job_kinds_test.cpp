// The four transfer kinds as the start-up hook runs them when their runner
// cannot end the job itself, and the codes that transfer failures carry.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "helper/src/transfer/failures.h"
#include "helper/src/transfer/transfer_jobs.h"
#include "tests/helper/transfer/job_harness.h"

namespace tolvo::helper::transfer {
namespace {

using common::Code;
using common::Json;

// Runs a kind as the frame would when its runner throws.
template <class Args>
void run_throwing(jobs::Job<Args> job, std::string_view name, test::JobHarness& h) {
  // Only the runner is swapped; whatever else the kind's factory put into the job stays, so the
  // checks below see how each kind itself reports a failure. The job is taken by value, so the
  // change stays in this call.
  job.run = [](Args, jobs::JobContext&) { throw std::runtime_error("socket table full"); };
  Args args;
  // Must be the harness's own path, because result_file() reads the document back from there.
  args.result_path = h.result_path();
  jobs::run_job(job, name, std::move(args), h.context);
}

// Upload and download share one closing event, copy and clone the other, so the kind's name shows
// only in the message.
TEST(TransferKinds, FailOutsideTheirStepsWithTheTransferResultDocument) {
  struct Case {
    const char* name;
    std::function<void(test::JobHarness&)> run;
    const char* event;
  };
  const Case cases[] = {
      {"upload", [](test::JobHarness& h) { run_throwing(upload_job(), "upload", h); }, "upload:done"},
      {"download", [](test::JobHarness& h) { run_throwing(download_job(), "download", h); }, "upload:done"},
      {"copy", [](test::JobHarness& h) { run_throwing(copy_job(), "copy", h); }, "copy:done"},
      {"clone", [](test::JobHarness& h) { run_throwing(clone_job(), "clone", h); }, "copy:done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps events, sleeps and the result file of one kind out of the
    // next one's checks.
    test::JobHarness h;
    c.run(h);
    // For the first case this gives "upload failed: socket table full": the kind's name, then the
    // exception's own text.
    const std::string message = std::string(c.name) + " failed: socket table full";
    const Json expected{{"details", {{"message", message}}}, {"message", message}, {"ok", false}};
    EXPECT_EQ(h.result_file(), expected);
    EXPECT_EQ(h.event_names(), std::vector<std::string>{c.event});
    EXPECT_EQ(h.payloads(c.event).front(), expected);
    // Compares the whole list, so an extra pause or a swapped order fails too.
    EXPECT_EQ(h.app.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                                      std::chrono::milliseconds(3000)}));
    // The exit code stays 0 although the job failed; the failure is told by "ok": false in the
    // file and the event.
    EXPECT_EQ(h.app.exit_code(), 0);
  }
}

TEST(TransferFailures, CarryTheCodeCallersBranchOn) {
  EXPECT_EQ(cancelled_failure().code, Code::kCancelled);
  // The code of the underlying error is kept, not replaced by a general one.
  EXPECT_EQ(transport_failure(common::Error{Code::kDeadlineExceeded, "timed out"}, {}).code, Code::kDeadlineExceeded);
  struct Case {
    int status;
    Code code;
  };
  // The meaning of an answer, whatever its body says.
  const Case cases[] = {{301, Code::kFailedPrecondition}, {400, Code::kInvalidArgument}, {401, Code::kUnauthenticated},
                        {403, Code::kPermissionDenied},   {404, Code::kNotFound},        {408, Code::kDeadlineExceeded},
                        {429, Code::kUnavailable},        {500, Code::kUnavailable},     {503, Code::kUnavailable},
                        {504, Code::kDeadlineExceeded}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    common::HttpResponseHead head;
    head.status = c.status;
    // The body is the same for each status, so only the status can account for the differing
    // codes: 503 gives kUnavailable, 504 kDeadlineExceeded.
    const Failure failure = status_failure(head, "<Error/>");
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(failure.object.at("status_code"), c.status);  // the document does not change
  }
}

}  // namespace
}  // namespace tolvo::helper::transfer
