// What a job receives from the start-up hook: the application handle, the
// cancellation token and the dialogs. One context serves one job: it notes
// the job's page wait and ending, which the frame reads.
//
// Thread: a context belongs to its job's thread; only the token is shared
// (the window's Cancel cancels it from the main thread). The application
// handle carries the clock and exit seams, so tests run whole jobs in-process
// without sleeping or exiting; a job reaches them only through the frame
// (job_frame.h), which owns every wait and the exit.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "common/cancel_token.h"
#include "common/json.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/app_handle.h"

namespace tolvo::helper::jobs {

struct JobEnding;

class JobContext {
 public:
  // `app` and `dialogs` must outlive the job. `token` is the window's token
  // for a job that can be cancelled, and one that nobody cancels otherwise.
  JobContext(platform::shell::AppHandle& app, common::CancelToken token, platform::dialogs::Dialogs& dialogs) noexcept
      : app_(app), token_(std::move(token)), dialogs_(dialogs) {}
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;

  [[nodiscard]] platform::shell::AppHandle& app() const noexcept { return app_; }
  [[nodiscard]] const common::CancelToken& token() const noexcept { return token_; }
  [[nodiscard]] platform::dialogs::Dialogs& dialogs() const noexcept { return dialogs_; }

  // Sends an event to every page: progress and done events alike. A page
  // that cannot be told is no reason to stop a job, so a failure is ignored.
  void emit(std::string_view event, const common::Json& payload) noexcept;
  // A progress event whose payload is made only if a page gets it (see
  // AppHandle::emit_progress): the job's per-chunk events stay cheap.
  void emit_progress(std::string_view event, std::function<common::Json()> payload) noexcept;

  // Whether the job has had its wait for the page, and its ending.
  [[nodiscard]] bool page_ready() const noexcept { return page_ready_; }
  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  friend void wait_for_page(JobContext& context);
  friend void finish_job(JobContext& context, const JobEnding& ending) noexcept;

  platform::shell::AppHandle& app_;
  common::CancelToken token_;
  platform::dialogs::Dialogs& dialogs_;
  bool page_ready_ = false;
  bool finished_ = false;
};

}  // namespace tolvo::helper::jobs
