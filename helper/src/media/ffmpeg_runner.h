// One FFmpeg run with "-progress pipe:1": progress blocks are read from
// standard output on the calling (job) thread while a second thread drains
// standard error, and the run is killed when the job's token is cancelled.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/child_process.h"
#include "common/result.h"
#include "common/text.h"

namespace tolvo::helper::media {

// Builds the standard-error text a failed transcode quotes: the whole stream,
// trimmed, cut to 8192 bytes on a character boundary followed by "..." when
// longer; empty when the stream is not valid UTF-8. Memory stays bounded
// however much the tool writes.
class StderrCollector {
 public:
  static constexpr std::size_t kPreviewBytes = 8192;

  void feed(std::string_view chunk);
  [[nodiscard]] std::string finish() const;

 private:
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 20;
  common::Utf8StreamValidator validator_;
  std::string head_;
  bool overflow_ = false;
};

// Reads `fd` to its end through an 8192-byte buffer; StderrCollector's text.
[[nodiscard]] std::string collect_stderr(int fd);

struct FfmpegRunOutcome {
  bool cancelled = false;
  // "read FFmpeg progress failed: " + cause, when reading stopped on an error.
  std::string read_error;
  // FFmpeg's end, or "wait FFmpeg failed: " + cause.
  common::Result<common::ExitStatus> exit = common::ExitStatus{};
  std::string stderr_text;
};

// Called on the job thread with each complete block (its lines, each followed
// by a line feed) and whether it was the last one ("progress=end").
using ProgressBlockHandler = std::function<void(std::string_view block, bool is_end)>;

// Starts `argv` (standard input /dev/null) and follows it to its end. The
// only error is a failed start: "launch FFmpeg failed: " + the system's text.
[[nodiscard]] common::Result<FfmpegRunOutcome> run_ffmpeg_with_progress(const std::vector<std::string>& argv,
                                                                        const common::CancelToken* token,
                                                                        const ProgressBlockHandler& on_block);

}  // namespace tolvo::helper::media
