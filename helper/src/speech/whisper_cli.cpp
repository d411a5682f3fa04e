/*
 * Builds the argument list for a whisper-cli run, and turns single lines of its output and its
 * exit status into values or text. The functions keep no state between calls, and a line that does
 * not match gives an empty optional, so the same line can be offered to both parsers.
 */
#include "helper/src/speech/whisper_cli.h"

#include <string.h>

#include "common/text.h"

namespace tolvo::helper::speech {

std::vector<std::string> whisper_cli_argv(const records::TranscribeArgs& args, const std::filesystem::path& audio,
                                          const std::filesystem::path& transcript_base) {
  // Each option and its value are separate elements, so a path with spaces stays one argument.
  std::vector<std::string> argv{args.whisper_cli_path,
                                "-m",
                                args.model_path,
                                "-f",
                                audio.string(),
                                "--output-json-full",
                                "--output-file",
                                transcript_base.string(),
                                "--print-progress",
                                "--no-prints",
                                "--language",
                                args.language.value_or("auto")};
  if (args.translate) argv.emplace_back("--translate");
  return argv;
}


std::optional<double> parse_progress_line(std::string_view line) {
  const auto at = line.find("progress");
  if (at == std::string_view::npos) return std::nullopt;
  // In "whisper_print_progress_callback: progress =  46%" the first match lies inside the
  // callback's name, leaving "_callback: progress =  46%"; searching on for "=" skips the
  // remainder, and "46" is parsed.
  std::string_view rest = line.substr(at + 8);
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  rest = common::trim_unicode_whitespace_start(rest.substr(eq + 1));
  const auto pct = rest.find('%');
  if (pct == std::string_view::npos) return std::nullopt;
  return common::parse_float(common::trim_unicode_whitespace(rest.substr(0, pct)));
}

std::optional<std::string> parse_language_line(std::string_view line) {
  static constexpr std::string_view kMarker = "auto-detected language:";
  const auto at = line.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = common::trim_unicode_whitespace_start(line.substr(at + kMarker.size()));
  std::size_t n = 0;
  while (n < rest.size()) {
    // The space in "en (p = 0.99)" ends the run at n = 2.
    const char c = rest[n];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) break;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return std::string(rest.substr(0, n));
}

std::string describe_exit_status(const common::ExitStatus& status) {
  if (!status.signaled) return "exit status: " + std::to_string(status.code);
  std::string out = "signal: " + std::to_string(status.signal);
  // sigabbrev_np gives "KILL" for 9, without the "SIG", and null for an unknown signal, which then
  // shows its number alone.
  if (const char* abbrev = sigabbrev_np(status.signal)) out += std::string(" (SIG") + abbrev + ")";
  if (status.core_dumped) out += " (core dumped)";
  return out;
}

}  // namespace tolvo::helper::speech
