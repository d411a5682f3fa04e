// The speech jobs of tolvo-helper as the start-up hook runs them. Each waits
// for its page, sends "upload:progress" events and ends through the job
// frame with "upload:done", the linger and the exit; each runs on the calling
// thread.
#pragma once

#include "helper/src/jobs/job_frame.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::speech {

// --whisper-transcribe: the transcription, its status document at
// "status_path" and cancellation through the sentinel beside it; the done
// event is built from the final status document. When the status document or
// its sentinel would be the input, nothing is written and the done event says
// why.
void run_transcribe_mode(records::TranscribeArgs args, jobs::JobContext& context);

// --install-whisper-tools and --install-whisper-model: the downloads, then
// the done document written to "result_path" and sent with "upload:done".
// The window's Cancel does not reach them.
void run_install_whisper_tools_mode(records::InstallArgs args, jobs::JobContext& context);
void run_install_whisper_model_mode(records::InstallModelArgs args, jobs::JobContext& context);

// The windowed kinds for the start-up hook. A transcription that fails
// outside its steps gets the status document {"error", "error_code":
// "internal_error", "status": "error", "updated_at"}.
[[nodiscard]] jobs::Job<records::TranscribeArgs> transcribe_job();
// An install that fails outside its steps gets the done document of an
// install result {"error_code": "internal_error", "message", "ok": false}.
[[nodiscard]] jobs::Job<records::InstallArgs> whisper_tools_job();
[[nodiscard]] jobs::Job<records::InstallModelArgs> whisper_model_job();

}  // namespace tolvo::helper::speech
