// Process entry of tolvo-helper: wires the subsystems into the command line.
#include <iostream>
#include <string>
#include <vector>

#include "helper/src/app/job_runners.h"
#include "helper/src/app/window_app.h"
#include "helper/src/cli/entry.h"
#include "helper/src/media/media_jobs.h"
#include "helper/src/speech/speech_jobs.h"
#include "helper/src/transfer/transfer_jobs.h"
#include "platform/gtk/gtk_backend.h"

namespace {

namespace helper = tolvo::helper;

// The job kinds this build carries.
helper::app::JobRunners job_runners() {
  helper::app::JobRunners r;
  r.upload = helper::transfer::upload_job();
  r.download = helper::transfer::download_job();
  r.copy = helper::transfer::copy_job();
  r.clone = helper::transfer::clone_job();
  r.transcode = helper::media::transcode_job();
  r.transcode_advanced = helper::media::advanced_transcode_job();
  r.ffmpeg_tools = helper::media::ffmpeg_tools_job();
  r.whisper_tools = helper::speech::whisper_tools_job();
  r.whisper_model = helper::speech::whisper_model_job();
  r.transcribe = helper::speech::transcribe_job();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  helper::cli::EntryServices services;
  services.make_dialogs = [] { return tolvo::platform::gtk::make_dialogs(); };
  services.run_video_metadata_mode = helper::media::run_video_metadata_mode;
  services.run_window_app = [](helper::records::LaunchOptions options) {
    // Lives for the rest of the process: workers may ask it a question until exit.
    static const auto dialogs = tolvo::platform::gtk::make_dialogs();
    return helper::app::run_window_application(std::move(options), job_runners(), *dialogs);
  };
  return helper::cli::run_entry(args, services, std::cout, std::cerr);
}
