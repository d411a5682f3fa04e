// Child processes started from an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "common/system_error.h"
#include "common/unique_fd.h"

namespace tolvo::common {

enum class StdStream { kInherit, kPipe, kNull };

struct ProcessSpec {
  // argv[0] without a slash is looked up on PATH.
  std::vector<std::string> argv = {};
  // "NAME=value" entries; nullopt inherits the helper's environment.
  std::optional<std::vector<std::string>> env = {};
  std::optional<std::filesystem::path> cwd = {};
  StdStream in = StdStream::kNull;
  StdStream out = StdStream::kPipe;
  StdStream err = StdStream::kPipe;
  // How the system's error texts of starting, polling and waiting are written.
  ErrnoText errno_text = ErrnoText::kDescription;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled
  bool core_dumped = false;  // when signaled: the system wrote a core file
  [[nodiscard]] bool success() const noexcept { return !signaled && code == 0; }
  // The exit code, or -1 when a signal ended the process.
  [[nodiscard]] int code_or_minus_one() const noexcept { return signaled ? -1 : code; }
};

// Owns a running child. Destroying it without wait() kills and reaps the child,
// so an early return never leaves a zombie or a runaway tool.
class ChildProcess {
 public:
  // Error message is the system's description of why it could not start.
  [[nodiscard]] static Result<ChildProcess> start(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // Pipe ends owned by this object (-1 when not piped). close_stdin() signals EOF.
  [[nodiscard]] int stdin_fd() const noexcept { return in_.get(); }
  [[nodiscard]] int stdout_fd() const noexcept { return out_.get(); }
  [[nodiscard]] int stderr_fd() const noexcept { return err_.get(); }
  void close_stdin() noexcept { in_.reset(); }
  // Hands a pipe end over to the caller, who must close it; -1 when not piped.
  // For readers on other threads that close their stream when they stop.
  [[nodiscard]] int release_stdout() noexcept { return out_.release(); }
  [[nodiscard]] int release_stderr() noexcept { return err_.release(); }

  // Safe from any thread while another waits; no effect once reaped.
  void kill(int signal_number = 9) noexcept;
  // Whether the child has ended, without reaping it (wait() still does).
  [[nodiscard]] Result<bool> has_exited() const;
  // Blocks until the child ends; callable once.
  [[nodiscard]] Result<ExitStatus> wait();

 private:
  ChildProcess() = default;
  void release() noexcept;
  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  bool reaped_ = false;
  ErrnoText text_ = ErrnoText::kDescription;
};

struct RunLimits {
  std::optional<std::chrono::milliseconds> timeout = {};
  const CancelToken* cancel = nullptr;
  std::size_t max_capture_bytes = 64u << 20;  // per stream; the rest is drained and dropped
};

struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  bool cancelled = false;
};

// Drains the child's piped outputs and waits for it to end, killing it on
// time-out or cancellation (a cancel is seen at once, not at the next poll),
// then reaps it. Streams that are not piped are simply not read. Errors: the
// system's, of the final wait.
[[nodiscard]] Result<CapturedRun> capture_output(ChildProcess& child, const RunLimits& limits = {});

// Starts the child and captures it. Standard input is /dev/null unless
// spec.in asks otherwise. Errors: why it could not start, or capture_output's.
[[nodiscard]] Result<CapturedRun> run_and_capture(ProcessSpec spec, const RunLimits& limits = {});

// Runs with the helper's own standard streams and waits; for openers and the like.
[[nodiscard]] Result<ExitStatus> run_inherit(const std::vector<std::string>& argv);

}  // namespace tolvo::common
