// The visual pre-pass: one extra ffmpeg run over the input's picture that
// finds where it fades to black (blackdetect, on standard error) and where the
// scene changes (select on the scene score with metadata printing, on standard
// output), for the video log to put block boundaries there.
//
// Threads: detect_visual_signals runs on the job's thread and starts two
// reader threads, one per stream of the child; they share nothing and are
// joined before it returns. Both streams are always read to their end, so
// ffmpeg never stalls on a full pipe, and the child is always reaped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/src/records/records.h"
#include "helper/src/speech/speech_types.h"
#include "helper/src/speech/video_log_settings.h"

namespace tolvo::helper::speech {

// Runs the pre-pass for a transcription that asked for a video log. With both
// detections off (effective settings of `settings` and `source_name`) nothing
// happens. Otherwise `enter_analyzing_video` is called first, on this thread
// (the transcription sets its stage "analyzing_video" and writes its status
// there; it must not throw); then, for an
// input of kind "path" whose metadata can be read, ffmpeg ("ffmpeg_path" as
// given, standard input inherited) runs over it. Never fails: a tool that
// cannot start, an unsuccessful exit or a missing input leave the lists empty
// or partial, and only two lines on the helper's own standard error
// ("ffmpeg visual-signal spawn failed: ...", "ffmpeg visual-signal pre-pass
// non-zero exit") tell of it.
[[nodiscard]] VisualSignals detect_visual_signals(const records::TranscribeArgs& args,
                                                  const records::VideoLogConfig& settings, std::string_view source_name,
                                                  const std::function<void()>& enter_analyzing_video);

// The -vf argument: blackdetect and/or the scene selection, black first, joined
// by ","; empty when neither detection is on.
[[nodiscard]] std::string visual_filter_chain(const EffectiveConfig& config);

// The whole ffmpeg command line of the pre-pass.
[[nodiscard]] std::vector<std::string> visual_prepass_argv(const std::string& ffmpeg_path,
                                                           const std::string& input_path,
                                                           const std::string& filter_chain);

// The number after the first "black_start:" of a line that mentions
// "blackdetect", up to the next white space.
[[nodiscard]] std::optional<double> parse_blackdetect_start(std::string_view line);
// The number after the first "pts_time:", up to the next white space.
[[nodiscard]] std::optional<double> parse_metadata_pts_time(std::string_view line);

// Reader bodies: each takes ownership of one read end, reads it line by line
// to its end, closes it and returns the values its parser found, in order.
// Parsing stops at the first line that is not valid UTF-8 (reading goes on);
// a read error stops both.
[[nodiscard]] std::vector<double> collect_black_starts(int fd);
[[nodiscard]] std::vector<double> collect_pts_times(int fd);

}  // namespace tolvo::helper::speech
