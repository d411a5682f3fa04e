/*
 * Runs ffmpeg as a child process and reports success only when it exits cleanly and something
 * stands at the output path. The argument list goes straight from its builder into the process
 * spec. On a failed exit, the captured standard error passes through the preview into the returned
 * message.
 */
#include "helper/src/speech/audio_extract.h"

#include <sys/stat.h>

#include "common/child_process.h"
#include "common/text.h"
#include "helper/src/media/ffmpeg_paths.h"
#include "helper/src/speech/whisper_cli.h"

namespace tolvo::helper::speech {

std::vector<std::string> audio_extract_argv(const std::string& ffmpeg_path, const std::string& input,
                                            const std::filesystem::path& audio) {
  return {ffmpeg_path, "-hide_banner", "-y", "-i",  media::tool_path_argument(input),         "-ac", "1", "-ar",
          "16000",     "-vn",          "-f", "wav", media::tool_path_argument(audio.native())};
}

std::string ffmpeg_stderr_preview(std::string_view stderr_bytes) {
  static constexpr std::size_t kTail = 2048;
  // Converted before it is measured, because a replacement character can take more bytes than the
  // invalid byte it stands for.
  const std::string text = common::utf8_lossy(stderr_bytes);
  if (text.size() <= kTail) return text;
  // A cut on the second byte of a three-byte character moves forward two bytes, so 2046 bytes are
  // kept, never more than 2048.
  std::size_t from = text.size() - kTail;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0u) == 0x80u) ++from;
  return "[truncated]..." + text.substr(from);
}

common::Status extract_audio(const std::string& ffmpeg_path, const std::string& input,
                             const std::filesystem::path& audio) {
  common::ProcessSpec spec;
  spec.argv = audio_extract_argv(ffmpeg_path, input, audio);
  spec.in = common::StdStream::kNull;
  spec.out = common::StdStream::kNull;
  spec.err = common::StdStream::kPipe;
  spec.errno_text = common::ErrnoText::kDescriptionAndNumber;
  auto run = common::run_and_capture(std::move(spec));
  if (!run) return std::unexpected(common::with_prefix(run.error(), "spawn: "));
  if (!run->status.success()) {
    return common::fail(common::Code::kInternal, "ffmpeg exited " + describe_exit_status(run->status) + ": " +
                                                     ffmpeg_stderr_preview(run->err));
  }
  // A clean exit alone does not prove that a file was written.
  struct stat st {};
  if (::stat(audio.c_str(), &st) != 0) return common::fail(common::Code::kInternal, "ffmpeg produced no output file");
  return {};
}

}  // namespace tolvo::helper::speech
