/*
 * Brings up the application in three steps: build the context on a separate thread with a large
 * stack, choose a GTK or a headless shell for it, then create the declared windows, run on_setup
 * and enter the event loop. Both shells take the same context and command dispatcher and go
 * through start_and_run, so a job starts the same way with or without a display. Failures before
 * the loop are written to standard error and become exit code 101.
 */
#include "helper/src/app/window_app.h"

#include <pthread.h>

#include <iostream>
#include <optional>

#include "common/system_error.h"
#include "helper/src/app/app_context.h"
#include "helper/src/app/page_commands.h"
#include "helper/src/app/setup_hook.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/shell/headless_shell.h"

namespace tolvo::helper::app {
namespace {

// 8 << 20 is 8,388,608 bytes, or 8 MiB; the error text in build_context repeats the figure and
// must change with it.
constexpr std::size_t kConfigStack = 8u << 20;  // the context's constant data is large

// Carries the input to the builder thread and the result back. It lives on build_context's stack,
// which works because that function joins the thread before reading it or returning.
struct ConfigJob {
  std::shared_ptr<const platform::shell::PageSource> pages;
  std::optional<common::Result<AppContext>> result;
};

// An exception must not leave a thread's start function, so each one is turned into a failed
// result that build_context reports.
void* build_on_thread(void* arg) noexcept {
  auto* job = static_cast<ConfigJob*>(arg);
  try {
    job->result = build_app_context(job->pages);
  } catch (const std::exception& e) {
    job->result = common::fail(common::Code::kInternal, e.what());
  } catch (...) {
    job->result = common::fail(common::Code::kInternal, "unknown failure");
  }
  return nullptr;
}

// The context, or the exit code after the failure has been reported.
std::optional<AppContext> build_context(std::shared_ptr<const platform::shell::PageSource> pages) {
  ConfigJob job{std::move(pages), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The pthread calls return their error number instead of setting errno, so `rc` carries the
  // first failure through to the message. If the stack size is refused, no thread is created.
  int rc = pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << common::error_from_errno(rc).message << std::endl;
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  // Covers both an unset result and one that holds an error.
  if (!job.result || !*job.result) {
    std::cerr << "the generated application context failed during creation: "
              << (job.result ? job.result->error().message : std::string("no result")) << std::endl;
    return std::nullopt;
  }
  // The first dereference opens the optional, the second the Result inside it.
  return std::move(**job.result);
}

// The declared windows come first because on_setup shows "main", which has to exist by then. The
// loop is entered only if both steps succeed.
int start_and_run(platform::shell::ShellBase& shell, records::LaunchOptions options, JobRunners runners,
                  platform::dialogs::Dialogs& dialogs) {
  common::Status st = shell.create_declared_windows();
  if (st) st = on_setup(shell, std::move(options), std::move(runners), dialogs);
  if (!st) {
    std::cerr << "error starting Tolvo: " << st.error().message << std::endl;
    return 101;
  }
  return shell.run();
}

}  // namespace

int run_window_application_with_pages(records::LaunchOptions options, JobRunners runners,
                                      platform::dialogs::Dialogs& dialogs,
                                      std::shared_ptr<const platform::shell::PageSource> pages) {
  auto context = build_context(std::move(pages));
  if (!context) return 101;
  platform::shell::ShellContext shell_context = to_shell_context(*context);

  std::string why;
  // A null backend selects the headless path below; `why` is printed only if the backend lookup
  // filled it in.
  if (const platform::gtk::Backend* backend = platform::gtk::display_backend(&why)) {
    auto shell = backend->make_shell(std::move(shell_context), &dispatch_command);
    return start_and_run(*shell, std::move(options), std::move(runners), dialogs);
  }
  // A display the windows cannot reach still leaves the job to run.
  if (!why.empty()) std::cerr << why << "; running without a window" << std::endl;
  // Without a display the jobs still run and end the process; nothing can be
  // shown, so the preferences window cannot open.
  platform::shell::HeadlessShell::Options headless;
  headless.can_show = false;
  platform::shell::HeadlessShell shell(std::move(shell_context), &dispatch_command, std::move(headless));
  return start_and_run(shell, std::move(options), std::move(runners), dialogs);
}

int run_window_application(records::LaunchOptions options, JobRunners runners, platform::dialogs::Dialogs& dialogs) {
  // The table lives in read-only data for the whole process; nothing to free.
  std::shared_ptr<const platform::shell::PageSource> pages(&helper_pages(), [](const platform::shell::PageSource*) {});
  return run_window_application_with_pages(std::move(options), std::move(runners), dialogs, std::move(pages));
}

}  // namespace tolvo::helper::app
