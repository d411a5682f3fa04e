// The workers the start-up hook starts, one per windowed job. The entry fills
// in the jobs that this build has; an empty function means "not available in
// this build": the job's window still opens and the job reports that failure
// through its usual done event.
//
// Every worker blocks until its job is over, including its final wait and its
// app.exit(0), and then returns. It runs on a thread of its own.
#pragma once

#include <functional>

#include "common/cancel_token.h"
#include "helper/src/records/records.h"
#include "platform/dialogs/dialogs.h"
#include "platform/shell/app_handle.h"

namespace tolvo::helper::app {

using platform::shell::AppHandle;

struct JobRunners {
  std::function<void(records::S3UploadArgs, AppHandle&, common::CancelToken)> upload;
  std::function<void(records::S3DownloadArgs, AppHandle&, common::CancelToken)> download;
  std::function<void(records::S3CopyArgs, AppHandle&, common::CancelToken)> copy;
  std::function<void(records::S3CloneArgs, AppHandle&, common::CancelToken, platform::dialogs::Dialogs&)> clone;
  // The media jobs take the handle as a pointer and an auto-exit switch,
  // which the hook always turns on.
  std::function<void(records::TranscodeArgs, AppHandle*, common::CancelToken, bool)> transcode;
  std::function<void(records::AdvancedTranscodeArgs, AppHandle*, common::CancelToken, bool)> transcode_advanced;
  std::function<void(records::InstallFfmpegToolsArgs, AppHandle*, common::CancelToken, bool)> ffmpeg_tools;
  // The whisper installs cannot be cancelled: they get no token.
  std::function<void(records::InstallArgs, AppHandle&)> whisper_tools;
  std::function<void(records::InstallModelArgs, AppHandle&)> whisper_model;
  std::function<void(records::TranscribeArgs, AppHandle&, common::CancelToken)> transcribe;
};

}  // namespace tolvo::helper::app
