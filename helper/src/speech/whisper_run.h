// The transcription step: whisper-cli as a child process, its standard error
// read line by line into progress and language (each a status write and an
// event), cancellation through the sentinel poller, and the transcript read
// back.
#pragma once

#include <string>

#include "helper/src/records/records.h"
#include "helper/src/speech/job_failure.h"
#include "helper/src/speech/job_files.h"
#include "helper/src/speech/status_state.h"

namespace tolvo::helper::speech {

struct WhisperOutcome {
  bool cancelled = false;
  std::string transcript_json;  // when not cancelled
};

// Sets the stage "transcribing" and runs whisper-cli on the job's audio. A
// line read after the sentinel was seen kills whisper-cli (cancelled); so does
// an unsuccessful exit while the sentinel exists. The transcript file is
// removed once read. Failures ("whisper_failed"): "spawn: ", "wait: ",
// "whisper-cli exited <status>", "read whisper JSON: " + the system's text.
[[nodiscard]] StepResult<WhisperOutcome> run_whisper_cli(const records::TranscribeArgs& args, const JobFiles& files,
                                                         StatusState& status);

}  // namespace tolvo::helper::speech
