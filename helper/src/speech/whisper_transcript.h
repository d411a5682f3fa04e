// Reads whisper-cli's full JSON transcript into the cleaned transcript: kept
// segments with single-spaced text and their word tokens, non-speech markers
// ("[BLANK_AUDIO]", "[MUSIC]", ...) dropped. The text comes from an outside
// program: any byte string gives a transcript or one error, never a crash.
#pragma once

#include <string_view>

#include "common/result.h"
#include "helper/src/speech/speech_types.h"

namespace tolvo::helper::speech {

// Error (kDataLoss): "parse whisper JSON: " followed by "json: " and the
// reader's complaint, "missing 'transcription' array",
// "transcription[i] missing offsets" or "transcription[i].offsets.from not u64"
// (likewise ".to"). Offsets are checked before a segment may be dropped.
[[nodiscard]] common::Result<ParsedWhisper> parse_whisper_json(std::string_view text);

}  // namespace tolvo::helper::speech
