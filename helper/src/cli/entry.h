// The command line of tolvo-helper: utility options that answer and end the
// process, job options whose argument files become records, and the window run.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "helper/src/records/records.h"
#include "platform/dialogs/dialogs.h"

namespace tolvo::helper::cli {

// What the entry calls into; main() wires the real subsystems, tests may not.
struct EntryServices {
  // Probes one media file and writes its result document; no window.
  std::function<void(records::VideoMetadataArgs)> run_video_metadata_mode;
  // Builds the application context, starts the window application with the
  // start-up hook, and returns the process exit code once it ends.
  std::function<int(records::LaunchOptions)> run_window_app;
  // The native dialogs (file-open panel for --pick-file).
  std::function<std::unique_ptr<platform::dialogs::Dialogs>()> make_dialogs;
};

// Runs the entry over the argument list (program path first) and returns the
// exit code. Utility answers go to `out`, argument-file failures to `err`.
int run_entry(const std::vector<std::string>& args, const EntryServices& services, std::ostream& out,
              std::ostream& err);

}  // namespace tolvo::helper::cli
