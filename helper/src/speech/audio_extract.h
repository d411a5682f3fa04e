// The audio step of a transcription: ffmpeg turns the input media into the
// 16 kHz mono WAV file whisper-cli reads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tolvo::helper::speech {

// "<ffmpeg> -hide_banner -y -i <input> -ac 1 -ar 16000 -vn -f wav <audio>";
// the program as given (a bare name is looked up on PATH), both paths in the
// form FFmpeg reads as a local file only (media/ffmpeg_paths.h).
[[nodiscard]] std::vector<std::string> audio_extract_argv(const std::string& ffmpeg_path, const std::string& input,
                                                          const std::filesystem::path& audio);

// ffmpeg's standard error for a failure message: the text (invalid UTF-8
// replaced); when longer than 2048 bytes, "[truncated]..." and its last 2048
// bytes, the cut moved forward to a character boundary.
[[nodiscard]] std::string ffmpeg_stderr_preview(std::string_view stderr_bytes);

// Runs the extraction to its end (standard input empty, output discarded,
// standard error collected). Errors: "spawn: " + the system's text;
// "ffmpeg exited <status>: <preview>"; "ffmpeg produced no output file".
[[nodiscard]] common::Status extract_audio(const std::string& ffmpeg_path, const std::string& input,
                                           const std::filesystem::path& audio);

}  // namespace tolvo::helper::speech
