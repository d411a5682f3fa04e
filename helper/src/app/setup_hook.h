// The start-up hook: picks the one job of this process (the first record
// present, in the order upload, download, transcode, advanced transcode,
// FFmpeg tools install, whisper tools install, whisper model install,
// transcription, clone, copy, then the connection diagnostics), registers the
// shared window state, opens the job's window and starts its job on a thread
// of its own in the job frame; with no job it shows the preferences window.
// Runs once, on the main thread, after the shell has created its declared
// windows; it never waits for a job.
#pragma once

#include "common/result.h"
#include "helper/src/app/job_runners.h"
#include "helper/src/records/records.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/shell.h"

namespace tolvo::helper::app {

// The error is the shell's (a window that cannot be built, a preferences
// window that cannot be shown) or a worker thread that cannot be started; the
// application then does not start. `dialogs` must outlive the process's jobs.
[[nodiscard]] common::Status on_setup(platform::shell::Shell& app, records::LaunchOptions options, JobRunners runners,
                                      platform::dialogs::Dialogs& dialogs);

}  // namespace tolvo::helper::app
