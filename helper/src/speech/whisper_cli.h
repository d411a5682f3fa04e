// What the transcription says to whisper-cli and reads back from it: the
// exact argument list, and the progress and language lines of its standard
// error (format "whisper_print_progress_callback: progress =  46%").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::speech {

// "<whisper_cli_path> -m <model> -f <audio> --output-json-full --output-file
// <base> --print-progress --no-prints --language <language or auto>
// [--translate]". The language goes as given, even when empty.
[[nodiscard]] std::vector<std::string> whisper_cli_argv(const records::TranscribeArgs& args,
                                                        const std::filesystem::path& audio,
                                                        const std::filesystem::path& transcript_base);

// The percent of a progress line, as written (not clamped; "nan" and "inf"
// read as numbers): the text between the first "=" after "progress" and the
// next "%". None when the line carries none.
[[nodiscard]] std::optional<double> parse_progress_line(std::string_view line);

// The leading run of ASCII letters and "-" after "auto-detected language:":
// "en (p = 0.99)" -> "en", "zh-TW" -> "zh-TW". None when that run is empty.
[[nodiscard]] std::optional<std::string> parse_language_line(std::string_view line);

// "exit status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" when the
// system wrote a core.
[[nodiscard]] std::string describe_exit_status(const common::ExitStatus& status);

}  // namespace tolvo::helper::speech
