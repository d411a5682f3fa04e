#include "helper/src/speech/whisper_run.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "common/text.h"
#include "helper/src/speech/cancel_sentinel.h"
#include "helper/src/speech/whisper_cli.h"

namespace tolvo::helper::speech {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHeartbeat = 5s;

// Lines of a pipe it owns, read through one 8 KiB buffer; line ends ("\n"
// or "\r\n") removed. Stops at the end of the stream, at a read error and at
// a line that is not UTF-8. Closing the pipe tells a child that writes on
// (EPIPE or SIGPIPE) instead of leaving it blocked on a full pipe.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  void close() noexcept { fd_.reset(); }

  bool next(std::string& line) {
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        line.assign(pending_, 0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return common::is_valid_utf8(line);
      }
      if (eof_) {
        if (pending_.empty()) return false;
        line = std::move(pending_);
        pending_.clear();
        return common::is_valid_utf8(line);
      }
      char buf[8192];
      const ssize_t n = fd_.valid() ? ::read(fd_.get(), buf, sizeof buf) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) {
        eof_ = true;
      } else {
        pending_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  common::UniqueFd fd_;
  std::string pending_;
  bool eof_ = false;
};

// The transcript whole as UTF-8 text.
StepResult<std::string> read_transcript(const std::filesystem::path& path) {
  auto text = common::read_file(path, common::ErrnoText::kDescriptionAndNumber);
  if (!text) return step_failed("whisper_failed", "read whisper JSON: " + text.error().message);
  if (!common::is_valid_utf8(*text)) {
    return step_failed("whisper_failed", "read whisper JSON: stream did not contain valid UTF-8");
  }
  return std::move(*text);
}

}  // namespace

StepResult<WhisperOutcome> run_whisper_cli(const records::TranscribeArgs& args, const JobFiles& files, StatusState& status) {
  status.stage = Stage::kTranscribing;
  status.write(args.status_path);

  common::ProcessSpec spec;
  spec.argv = whisper_cli_argv(args, files.audio(), files.transcript_base());
  spec.in = common::StdStream::kInherit;
  spec.out = common::StdStream::kNull;
  spec.err = common::StdStream::kPipe;
  spec.errno_text = common::ErrnoText::kDescriptionAndNumber;
  auto child = common::ChildProcess::start(spec);
  if (!child) return step_failed("whisper_failed", "spawn: " + child.error().message);

  const auto sentinel = cancel_sentinel_path(args.status_path);
  auto flags = std::make_shared<WhisperCancelFlags>();
  WatcherThread poller;
  // Without a poller thread the job looks for the sentinel itself on every
  // line, so a cancel is never lost.
  const bool polled = poller.start([sentinel, flags] { watch_whisper_cancel(sentinel, flags); },
                                   std::shared_ptr<StopSignal>(flags, &flags->stop));

  auto last_write = Clock::now();
  LineReader lines(child->release_stderr());
  std::string line;
  while (lines.next(line)) {
    if (flags->cancelled || (!polled && cancel_sentinel_exists(sentinel))) {
      child->kill();
      poller.stop_and_join();
      return WhisperOutcome{true, {}};
    }
    if (const auto pct = parse_progress_line(line)) {
      status.progress_pct = *pct;
      status.write(args.status_path);
      last_write = Clock::now();
    } else if (auto lang = parse_language_line(line)) {
      status.language_detected = std::move(*lang);
      status.write(args.status_path);
      last_write = Clock::now();
    } else if (Clock::now() - last_write >= kHeartbeat) {
      status.write(args.status_path);
      last_write = Clock::now();
    }
  }

  lines.close();
  auto exit = child->wait();
  if (!exit) return step_failed("whisper_failed", "wait: " + exit.error().message);
  poller.stop_and_join();
  if (!exit->success()) {
    if (cancel_sentinel_exists(sentinel) || flags->cancelled) return WhisperOutcome{true, {}};
    return step_failed("whisper_failed", "whisper-cli exited " + describe_exit_status(*exit));
  }
  auto transcript = read_transcript(files.transcript_json());
  if (!transcript) return std::unexpected(transcript.error());
  std::error_code ec;
  std::filesystem::remove(files.transcript_json(), ec);
  return WhisperOutcome{false, std::move(*transcript)};
}

}  // namespace tolvo::helper::speech
