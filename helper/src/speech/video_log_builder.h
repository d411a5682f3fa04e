// The video-log builder: cuts a transcript into timecoded logging blocks at
// pauses, sentence ends, questions and hard boundaries (fades to black, scene
// changes, speaker marks, topic shifts) within a maximum block length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/records/records.h"
#include "helper/src/speech/speech_types.h"
#include "helper/src/speech/video_log_document.h"

namespace tolvo::helper::speech {

namespace video_log {

// The whole log from its inputs; keeps nothing between calls, never fails and
// writes nothing. `settings` is the record's "video_log" (every key absent
// when the record has none); `source_name` stands in for an unset "source".
[[nodiscard]] VideoLogOutput build(const ParsedWhisper& transcript, std::string_view model_name,
                                   std::string_view source_name, const records::VideoLogConfig& settings,
                                   const VisualSignals& signals);

// Start times (ms) of every ">>", ">>>" and "&gt;&gt;" token, ascending, distinct.
[[nodiscard]] std::vector<std::uint64_t> detect_caption_speaker_marks(const std::vector<Segment>& segments);

// Moves each time (seconds) to the nearest caption speaker mark within 8 s,
// else to the nearest sentence start within 8 s (earlier on a tie), else
// leaves it; same length and order as `times`.
[[nodiscard]] std::vector<double> snap_boundaries_to_sentence_ends(const std::vector<double>& times,
                                                                   const std::vector<Segment>& segments);

// Seconds to milliseconds truncated, 0 below zero or for not-a-number,
// saturated at the top of the range.
[[nodiscard]] std::uint64_t seconds_to_ms(double seconds) noexcept;

}  // namespace video_log

// What the transcription writes for a "video_log_json" output: the log built
// from the parsed transcript and the visual signals, serialised as the file's
// content. `model_name` is the transcription's model name; `source_name`
// comes from video_log_source_name(); `settings` is the record's "video_log"
// (every key absent when the record has none). Pure; never fails.
[[nodiscard]] std::string video_log_json(const ParsedWhisper& transcript, std::string_view model_name,
                                         std::string_view source_name, const records::VideoLogConfig& settings,
                                         const VisualSignals& signals);

}  // namespace tolvo::helper::speech
