// The job kinds the start-up hook can start, one per windowed job. The entry
// fills in the kinds that this build has (each subsystem supplies its own:
// the runner and its failure ending); a kind left as it is fails as "not
// available in this build": its window opens all the same and the job ends
// through its usual done event with the frame's internal failure document,
// written where the plug-in looks for that job's document.
#pragma once

#include "helper/src/jobs/job_frame.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::app {

struct JobRunners {
  jobs::Job<records::S3UploadArgs> upload = jobs::missing_job(&records::S3UploadArgs::result_path, "upload:done");
  jobs::Job<records::S3DownloadArgs> download = jobs::missing_job(&records::S3DownloadArgs::result_path, "upload:done");
  jobs::Job<records::S3CopyArgs> copy = jobs::missing_job(&records::S3CopyArgs::result_path, "copy:done");
  jobs::Job<records::S3CloneArgs> clone = jobs::missing_job(&records::S3CloneArgs::result_path, "copy:done");
  jobs::Job<records::TranscodeArgs> transcode = jobs::missing_job(&records::TranscodeArgs::result_path, "upload:done");
  jobs::Job<records::AdvancedTranscodeArgs> transcode_advanced =
      jobs::missing_job(&records::AdvancedTranscodeArgs::result_path, "upload:done");
  jobs::Job<records::InstallFfmpegToolsArgs> ffmpeg_tools =
      jobs::missing_job(&records::InstallFfmpegToolsArgs::result_path, "upload:done");
  jobs::Job<records::InstallArgs> whisper_tools = jobs::missing_job(&records::InstallArgs::result_path, "upload:done");
  jobs::Job<records::InstallModelArgs> whisper_model =
      jobs::missing_job(&records::InstallModelArgs::result_path, "upload:done");
  // The transcription keeps its status document, not a result file.
  jobs::Job<records::TranscribeArgs> transcribe =
      jobs::missing_job(&records::TranscribeArgs::status_path, "upload:done");
};

}  // namespace tolvo::helper::app
