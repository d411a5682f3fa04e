// The output stage of a transcription: the transcript read and cleaned, the
// detected language and the duration stored in the status, then every output
// the record asks for written in the record's order and listed in the status.
#pragma once

#include <string_view>

#include "helper/src/records/records.h"
#include "helper/src/speech/job_failure.h"
#include "helper/src/speech/status_state.h"

namespace tolvo::helper::speech {

// Writes the status once every output is written. Failures: "whisper_failed"
// with the reader's message (nothing written); "output_write_failed" with
// "write \"<path>\": <cause>" (later outputs not attempted; those written stay
// on disk and in the status).
[[nodiscard]] StepResult<void> write_outputs(const records::TranscribeArgs& args, std::string_view transcript_json,
                                             StatusState& status);

}  // namespace tolvo::helper::speech
