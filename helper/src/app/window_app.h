// The window run of tolvo-helper: builds the application context on its own
// 8 MiB thread, starts the shell (WebKitGTK when a display is available,
// headless otherwise), runs the start-up hook and the event loop. The
// WebKitGTK backend is a module loaded only in the first case.
#pragma once

#include <iosfwd>
#include <memory>

#include "helper/src/app/job_runners.h"
#include "helper/src/records/records.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/page_source.h"

namespace tolvo::helper::app {

// Returns the process exit code: 0 when the application ends normally, 101
// when the context cannot be built or the application cannot start (the
// reason goes to standard error). Usually a job's worker ends the process
// before this returns. `dialogs` must live as long as the process.
int run_window_application(records::LaunchOptions options, JobRunners runners, platform::dialogs::Dialogs& dialogs);

// The same with another page table (tests stand their own pages in).
int run_window_application_with_pages(records::LaunchOptions options, JobRunners runners,
                                      platform::dialogs::Dialogs& dialogs,
                                      std::shared_ptr<const platform::shell::PageSource> pages);

}  // namespace tolvo::helper::app
