// The one frame every windowed job of tolvo-helper runs in.
//
// The start-up hook opens the job's window and starts one thread for the
// job; there `run_job` hands the job's record and its JobContext to the
// job's runner. What every job shares is written here once:
//   - the wait before the first event, so that the page's listeners exist
//     (`wait_for_page`);
//   - the ending (`finish_job`): the job's documents written, the done event
//     sent, a linger of 600 ms after a success and 3000 ms otherwise so the
//     page can show the outcome, and exit code 0 whatever the outcome;
//   - both waits are for a page: a run without a display has none and skips
//     them (AppHandle::shows_pages);
//   - a job that does not end by itself (missing from the build, an exception
//     out of its runner, a runner that returns without its ending) ends
//     through the failure ending its kind supplies.
//
// A new job kind plugs in with a runner `void(Record, JobContext&)` that ends
// with `finish_job`, and a failure ending; the two together are a `Job`.
//
// Thread: everything here runs on the job's thread. With the real
// application `finish_job` ends the process and does not return; with a
// recording handle it returns once the exit is noted.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "helper/src/jobs/job_context.h"

namespace tolvo::helper::jobs {

inline constexpr std::chrono::milliseconds kPageWait{1000};
inline constexpr std::chrono::milliseconds kLingerAfterSuccess{600};
inline constexpr std::chrono::milliseconds kLingerAfterFailure{3000};

// A document a job leaves for the plug-in. It reaches its path through a
// private sibling and a rename; an empty path writes nothing, and a failure
// to write does not stop the ending (the done event still tells the page): it
// is said in one line on standard error, "write <path> failed: <cause>".
struct JobDocument {
  std::filesystem::path path;
  common::Json document;
  bool create_parents = false;  // the transfer jobs never create folders
};

// How a job ends.
struct JobEnding {
  std::string done_event;  // empty: none is sent
  // The done event's payload; its "ok" being the boolean true is a success.
  common::Json payload;
  // Written in this order before the done event is sent.
  std::vector<JobDocument> documents;
};

// The common ending: one document that is both the done event's payload and
// the file at `result_path`.
[[nodiscard]] JobEnding result_ending(std::string done_event, common::Json document, std::filesystem::path result_path,
                                      bool create_parents = false);

// The one wait before a job's first event: the window was opened just
// before the job started, and its page registers its listeners (then asks
// for its state) meanwhile. The token is not watched. No wait without a
// display.
void wait_for_page(JobContext& context);

// Writes the documents, sends the done event, lingers and exits with code 0.
void finish_job(JobContext& context, const JobEnding& ending) noexcept;

// ---- Job kinds ----------------------------------------------------------------

template <class Record>
using Runner = std::function<void(Record, JobContext&)>;

// The ending of a job that failed outside its own steps, for the message
// that says why, built from the record as the job received it.
template <class Record>
using FailureEnding = std::function<JobEnding(const Record&, const std::string& message)>;

// One kind of job, as its subsystem supplies it.
template <class Record>
struct Job {
  Runner<Record> run;             // empty: the kind is not in this build
  FailureEnding<Record> failure;  // its own document shape, path and done event
};

// The failure ending of a kind that brings none of its own (one that is not
// in this build): {"error_code": "internal_error", "message", "ok": false,
// "status": "error"}, written at `document_path` (folders created) and sent
// with `done_event`.
[[nodiscard]] JobEnding internal_failure_ending(std::string done_event, std::filesystem::path document_path,
                                                const std::string& message);

// A kind that is not in this build: its window opens all the same and the job
// fails through `internal_failure_ending` at the record's `document_path`.
template <class Record>
[[nodiscard]] Job<Record> missing_job(std::string Record::*document_path, std::string done_event) {
  return {{}, [document_path, done_event = std::move(done_event)](const Record& record, const std::string& message) {
            return internal_failure_ending(done_event, record.*document_path, message);
          }};
}

namespace internal {

// What `run_job` needs of one job with its record bound.
class BoundJob {
 public:
  [[nodiscard]] virtual bool available() const = 0;
  virtual void run(JobContext& context) = 0;
  [[nodiscard]] virtual JobEnding failure(const std::string& message) const = 0;

 protected:
  ~BoundJob() = default;
};

void run_bound(BoundJob& job, std::string_view name, JobContext& context) noexcept;

}  // namespace internal

// Runs one job to its end on the calling thread. The runner gets a copy of
// the record, so the failure ending still sees it. When the job does not end
// by itself the frame ends it with the kind's failure ending (after the page
// wait, unless the job had it), for the message "<name> is not available in
// this build", "<name> failed: " + the exception's text, or "<name> failed".
template <class Record>
void run_job(const Job<Record>& job, std::string_view name, Record record, JobContext& context) noexcept {
  class Bound final : public internal::BoundJob {
   public:
    Bound(const Job<Record>& job, Record& record) : job_(job), record_(record) {}
    [[nodiscard]] bool available() const override { return static_cast<bool>(job_.run); }
    void run(JobContext& context) override { job_.run(record_, context); }
    [[nodiscard]] JobEnding failure(const std::string& message) const override {
      return job_.failure ? job_.failure(record_, message) : JobEnding{};
    }

   private:
    const Job<Record>& job_;
    Record& record_;
  };
  Bound bound(job, record);
  internal::run_bound(bound, name, context);
}

}  // namespace tolvo::helper::jobs
