// Process entry of tolvo-helper: wires the subsystems into the command line.
#include <iostream>
#include <string>
#include <vector>

#include "helper/src/cli/entry.h"
#include "platform/dialogs/dialogs.h"

namespace {

// Until the window application is linked in, a window run only says which
// job the start-up hook would pick (its order), so the entry can be checked.
int report_window_run(const tolvo::helper::LaunchOptions& o) {
  const char* job = o.s3_upload            ? "upload"
                    : o.s3_download        ? "download"
                    : o.transcode          ? "transcode"
                    : o.transcode_advanced ? "transcode-advanced"
                    : o.ffmpeg_tools       ? "install-ffmpeg-tools"
                    : o.whisper_tools      ? "install-whisper-tools"
                    : o.whisper_model      ? "install-whisper-model"
                    : o.whisper_transcribe ? "whisper-transcribe"
                    : o.s3_clone           ? "clone"
                    : o.s3_copy            ? "copy"
                    : o.diag_target        ? "connection-diag"
                                           : "preferences";
  std::cout << "window run: " << job << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  tolvo::helper::EntryServices services;
  services.make_dialogs = [] { return tolvo::platform::dialogs::make_dialogs(); };
  services.run_window_app = [](tolvo::helper::LaunchOptions o) { return report_window_run(o); };
  return tolvo::helper::run_entry(args, services, std::cout, std::cerr);
}
