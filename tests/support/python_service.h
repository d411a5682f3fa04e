// PythonService: one of our Python test servers (s3bed, fault_server) run as a
// child process: started with python3 from PATH, ready when it prints its
// ready document, stopped (stdin closed, then SIGKILL after 5 s) and reaped on
// destruction. Used by S3TestBed and FaultServer; tests rarely need it.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"
#include "common/result.h"
#include "tests/support/http_call.h"
#include "tests/support/temp_dir.h"

namespace tolvo::test_support {

// Absolute path of a file under tests/support/ in the source tree.
[[nodiscard]] std::filesystem::path support_file(std::string_view relative);

class PythonService {
 public:
  // Runs `python3 script args... --work-dir DIR --ready-file DIR/ready.json
  // --exit-on-stdin-eof` and waits for the ready line. Errors: kNotFound when
  // python3 is missing, kUnavailable when the server exits or stays silent
  // (the message carries the end of its stderr).
  [[nodiscard]] static common::Result<std::unique_ptr<PythonService>> start(
      const std::filesystem::path& script, const std::vector<std::string>& args,
      std::chrono::milliseconds timeout);

  PythonService(const PythonService&) = delete;
  PythonService& operator=(const PythonService&) = delete;
  ~PythonService();

  [[nodiscard]] const common::Json& ready() const noexcept { return ready_; }
  [[nodiscard]] const std::filesystem::path& work_dir() const noexcept { return work_.path(); }
  [[nodiscard]] std::filesystem::path ready_file() const { return work_ / "ready.json"; }
  [[nodiscard]] std::string stderr_tail() const;

  // One request to the server's own /__control/ endpoints (JSON in and out).
  // Errors: kUnavailable (no answer), kNotFound (404), kFailedPrecondition
  // (any other status >= 400), each with the server's message.
  [[nodiscard]] common::Result<common::Json> control(std::string_view method,
                                                     std::string_view target,
                                                     const common::Json& body = nullptr) const;

 private:
  PythonService(TempDir work, common::ChildProcess child);
  void drain_stderr() noexcept;
  void stop() noexcept;

  TempDir work_;
  common::ChildProcess child_;
  common::Json ready_;
  std::string endpoint_;
  std::filesystem::path ca_file_;
  mutable std::mutex tail_mutex_;
  std::string tail_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;
  std::thread stderr_thread_;
};

}  // namespace tolvo::test_support
