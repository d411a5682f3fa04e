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

namespace tolvo::common {

enum class StdStream { kInherit, kPipe, kNull };

struct ProcessSpec {
  // argv[0] without a slash is looked up on PATH.
  std::vector<std::string> argv;
  // "NAME=value" entries; nullopt inherits the helper's environment.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  StdStream in = StdStream::kNull;
  StdStream out = StdStream::kPipe;
  StdStream err = StdStream::kPipe;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled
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
  [[nodiscard]] int stdin_fd() const noexcept { return in_; }
  [[nodiscard]] int stdout_fd() const noexcept { return out_; }
  [[nodiscard]] int stderr_fd() const noexcept { return err_; }
  void close_stdin() noexcept;
  // Hands a pipe end over to the caller, who must close it; -1 when not piped.
  // For readers on other threads that close their stream when they stop.
  [[nodiscard]] int release_stdout() noexcept;
  [[nodiscard]] int release_stderr() noexcept;

  // Safe from any thread while another waits; no effect once reaped.
  void kill(int signal_number = 9) noexcept;
  // Blocks until the child ends; callable once.
  [[nodiscard]] Result<ExitStatus> wait();

 private:
  ChildProcess() = default;
  void release() noexcept;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
};

struct RunLimits {
  std::optional<std::chrono::milliseconds> timeout;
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

// Starts, drains both pipes until the child ends (killing it on time-out or
// cancellation), reaps it. Standard input is /dev/null unless spec.in asks otherwise.
[[nodiscard]] Result<CapturedRun> run_and_capture(ProcessSpec spec, const RunLimits& limits = {});

// Runs with the helper's own standard streams and waits; for openers and the like.
[[nodiscard]] Result<ExitStatus> run_inherit(const std::vector<std::string>& argv);

}  // namespace tolvo::common
