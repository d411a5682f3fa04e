#include "helper/src/media/ffmpeg_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace tolvo::helper::media {
namespace {

using common::Code;
using common::fail;

constexpr std::size_t kReadBuffer = 8192;


// Stops reading a pipe whose descriptor the ChildProcess owns: /dev/null takes
// its number, so the pipe's read end is closed and a writer still going gets
// EPIPE instead of blocking, while the owner's later close stays correct.
void detach_pipe(int fd) {
  if (fd < 0) return;
  const common::UniqueFd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.valid()) dup2(null_fd.get(), fd);
}

class ProgressReader {
 public:
  ProgressReader(common::ChildProcess& child, const common::CancelToken* token, const ProgressBlockHandler& on_block,
                 FfmpegRunOutcome& outcome)
      : child_(child), token_(token), on_block_(on_block), outcome_(outcome) {}

  void run() {
    // A pipe whose write end wakes the reader when the token is cancelled;
    // shared with the callback: cancel() may still be running it on another
    // thread after this reader has gone, and must not write to a reused fd.
    auto made = common::make_pipe(O_NONBLOCK);
    const auto wake_pipe = std::make_shared<common::PipeFds>(made ? std::move(*made) : common::PipeFds{});
    const int wake_r = wake_pipe->read.get();
    common::CancelToken::Registration reg;
    if (token_ != nullptr && wake_pipe->write.valid()) {
      reg = token_->on_cancel([wake_pipe] {
        const char c = 1;
        [[maybe_unused]] ssize_t n = write(wake_pipe->write.get(), &c, 1);
      });
    }
    const int fd = child_.stdout_fd();
    char buf[kReadBuffer];
    while (!stopped_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
      const int pr = poll(p, wake_r >= 0 ? 2 : 1, -1);
      if (pr < 0 && errno != EINTR) {
        stop_with_error(common::error_from_errno(errno).message);
        break;
      }
      if (cancel_requested()) break;
      if (pr <= 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        stop_with_error(common::error_from_errno(errno).message);
        break;
      }
      if (n == 0) {
        // The stream's last line may lack its line feed.
        if (!pending_.empty()) handle_line(std::string_view(pending_));
        break;
      }
      pending_.append(buf, static_cast<std::size_t>(n));
      split_lines();
    }
  }

 private:
  bool cancel_requested() {
    if (token_ == nullptr || !token_->is_cancelled()) return false;
    child_.kill();
    outcome_.cancelled = true;
    stopped_ = true;
    return true;
  }

  void stop_with_error(const std::string& cause) {
    outcome_.read_error = "read FFmpeg progress failed: " + cause;
    stopped_ = true;
  }

  void split_lines() {
    std::size_t start = 0;
    while (!stopped_) {
      const std::size_t nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      handle_line(std::string_view(pending_).substr(start, nl - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
  }

  void handle_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (cancel_requested()) return;
    if (!common::is_valid_utf8(line)) {
      stop_with_error("stream did not contain valid UTF-8");
      return;
    }
    if (common::trim_unicode_whitespace(line).empty()) return;
    block_.append(line);
    block_.push_back('\n');
    if (line.size() > 8 && line.starts_with("progress=")) {
      on_block_(block_, line == "progress=end");
      block_.clear();
    }
  }

  common::ChildProcess& child_;
  const common::CancelToken* token_;
  const ProgressBlockHandler& on_block_;
  FfmpegRunOutcome& outcome_;
  std::string pending_;
  std::string block_;
  bool stopped_ = false;
};

}  // namespace

void StderrCollector::feed(std::string_view chunk) {
  validator_.feed(chunk);
  if (head_.empty()) {
    // Leading white space never reaches the text; dropping it here keeps the
    // kept head for what a reader needs.
    while (!chunk.empty() && (chunk.front() == ' ' || (chunk.front() >= '\t' && chunk.front() <= '\r'))) {
      chunk.remove_prefix(1);
    }
  }
  const std::size_t room = kKeepBytes - head_.size();
  if (chunk.size() > room) overflow_ = true;
  head_.append(chunk.substr(0, std::min(room, chunk.size())));
}

std::string StderrCollector::finish() const {
  if (!validator_.finish()) return {};
  const std::string_view text = common::trim_unicode_whitespace(head_);
  if (!overflow_ && text.size() <= kPreviewBytes) return std::string(text);
  return std::string(common::utf8_prefix(text, kPreviewBytes)) + "...";
}

std::string collect_stderr(int fd) {
  StderrCollector collector;
  char buf[kReadBuffer];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      collector.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return collector.finish();
}

common::Result<FfmpegRunOutcome> run_ffmpeg_with_progress(const std::vector<std::string>& argv,
                                                          const common::CancelToken* token,
                                                          const ProgressBlockHandler& on_block) {
  // Progress on standard output, the error text on standard error. Standard
  // input is /dev/null: FFmpeg reads keys there ("q" ends a run early and
  // still exits 0) and asks before it overwrites an output.
  auto started = common::ChildProcess::start({.argv = argv, .in = common::StdStream::kNull});
  if (!started) return fail(started.error().code, "launch FFmpeg failed: " + started.error().message);
  common::ChildProcess child = std::move(*started);

  std::string stderr_text;
  std::thread drain;
  try {
    drain = std::thread([&stderr_text, fd = child.stderr_fd()] {
      try {
        stderr_text = collect_stderr(fd);
      } catch (...) {
        stderr_text.clear();
      }
    });
  } catch (const std::system_error& e) {
    // Without a drain FFmpeg could block on a full standard-error pipe; the
    // run is abandoned (the child is killed and reaped on return).
    return fail(Code::kUnavailable, std::string("launch FFmpeg failed: ") + e.what());
  }

  FfmpegRunOutcome outcome;
  ProgressReader(child, token, on_block, outcome).run();
  detach_pipe(child.stdout_fd());
  if (token != nullptr && token->is_cancelled()) {
    child.kill();
    outcome.cancelled = true;
  }
  auto status = child.wait();
  if (status) {
    outcome.exit = *status;
  } else {
    // The drain only ends once FFmpeg is gone; make sure it is.
    child.kill();
    outcome.exit = fail(status.error().code, "wait FFmpeg failed: " + status.error().message);
  }
  drain.join();
  outcome.stderr_text = std::move(stderr_text);
  return outcome;
}

}  // namespace tolvo::helper::media
