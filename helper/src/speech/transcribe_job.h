// The transcription job: ffmpeg extracts 16 kHz mono audio, whisper-cli
// transcribes it while its progress and language become status writes and
// events, the outputs are written, and the temporary files removed. The
// status document at "status_path" is the job's only result.
#pragma once

#include <filesystem>

#include "common/json.h"
#include "helper/src/records/records.h"
#include "helper/src/jobs/job_context.h"

namespace tolvo::helper::speech {

// The pipeline; its last status write is its result ("done", "error" or
// "cancelled"). Events go to `context` when it is not null.
void execute_transcribe(const records::TranscribeArgs& args, jobs::JobContext* context);

// The pipeline behind a guard: when the status document does not end with a
// final status afterwards (missing, not JSON, still "running", or the
// pipeline threw), it is replaced by {"error": "helper panicked or exited
// early", "error_code": "internal_error", "status": "error", "updated_at"} and,
// with a context, "upload:done" {"message": "internal_error", "ok": false} is
// sent. Nothing runs when the status document or its sentinel is the input.
void run_transcribe(const records::TranscribeArgs& args, jobs::JobContext* context);

// The done event's payload from the final status document: {"message",
// "ok", "status"}; "Transcription complete" for "done", "cancelled" for
// "cancelled", else the document's "error" or "unknown error". A missing or
// unreadable document counts as one without a status ("error").
[[nodiscard]] common::Json transcribe_done_payload(const std::filesystem::path& status_path);

}  // namespace tolvo::helper::speech
