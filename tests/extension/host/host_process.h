// tolvo-fileprovider-host run as a child process, as its callers run it:
// request lines go to its standard input, every line it writes is kept, and
// standard error (the unified log) is drained so the host never blocks on it.
//
//   HostProcess host(env);
//   host.send(R"({"id":1,"call":"item","identifier":"root"})");
//   common::Json answer = host.answer(1);        // waits for {"id":1,...}
//   common::Json next = host.call({{"call", "fetch"}, {"identifier", I}});  // or: numbered for you
//   host.close_input();
//   EXPECT_EQ(host.wait().code, 0);
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"

namespace tolvo::extension::test {

class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> env) {
    common::ProcessSpec spec;
    spec.argv = {TOLVO_HOST_PATH};
    spec.env = std::move(env);
    spec.in = common::StdStream::kPipe;
    auto child = common::ChildProcess::start(spec);
    if (!child) {
      ADD_FAILURE() << "host did not start: " << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    out_thread_ = std::thread([this] { drain(child_->stdout_fd(), true); });
    err_thread_ = std::thread([this] { drain(child_->stderr_fd(), false); });
  }
  ~HostProcess() {
    if (child_) {
      child_->close_stdin();
      child_->kill();
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The host's process id while it runs (0 when it did not start or has ended).
  [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : 0; }

  void send(const std::string& line) { write_all(line + "\n"); }
  // Sends `request` under the next id of its own (1, 2, ...) and waits for
  // its answer: one request at a time, as a user working in Finder makes
  // them. Do not mix with ids chosen by hand.
  common::Json call(common::Json request) {
    request["id"] = ++last_id_;
    send(common::dump_compact(request));
    return answer(last_id_);
  }
  void send_raw(const std::string& bytes) { write_all(bytes); }
  void close_input() {
    if (child_) child_->close_stdin();
  }

  // Waits for the answer with this id (any JSON value).
  common::Json answer(const common::Json& id, std::chrono::seconds limit = std::chrono::seconds(120)) {
    common::Json found;
    wait_for(
        [&] {
          for (const auto& line : lines_) {
            if (line.is_object() && line.contains("ok") && line.contains("id") && line["id"] == id) {
              found = line;
              return true;
            }
          }
          return false;
        },
        limit);
    if (found.is_null()) ADD_FAILURE() << "no answer for id " << id.dump() << "; stderr tail:\n" << err_tail();
    return found;
  }

  // Every line so far, parsed (a line that is not JSON fails the test).
  std::vector<common::Json> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines of one kind: "signal" or "progress".
  std::vector<common::Json> lines_with(const std::string& key) {
    std::vector<common::Json> out;
    for (const auto& line : lines()) {
      if (line.is_object() && line.contains(key)) out.push_back(line[key]);
    }
    return out;
  }

  // After close_input(): the exit status once the host has ended.
  common::ExitStatus wait() {
    common::ExitStatus status;
    if (!child_) return status;
    auto waited = child_->wait();
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    if (waited) status = *waited;
    child_.reset();
    return status;
  }

  std::string err_tail() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_.size() > 4000 ? err_.substr(err_.size() - 4000) : err_;
  }

 private:
  void write_all(const std::string& bytes) {
    if (!child_) return;
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(child_->stdin_fd(), bytes.data() + at, bytes.size() - at);
      if (n <= 0) {
        ADD_FAILURE() << "cannot write to the host";
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  }

  void drain(int fd, bool is_out) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      if (!is_out) {
        err_.append(buffer, static_cast<std::size_t>(n));
        if (err_.size() > (1u << 20)) err_.erase(0, err_.size() - (1u << 19));
        cv_.notify_all();
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        auto line = common::parse_json(pending.substr(0, nl));
        if (!line) ADD_FAILURE() << "host wrote a line that is not JSON: " << pending.substr(0, nl);
        lines_.push_back(line.value_or(common::Json()));
      }
      cv_.notify_all();
    }
    if (is_out && !pending.empty()) ADD_FAILURE() << "host's last line has no line feed: " << pending;
  }

  template <class Pred>
  void wait_for(Pred pred, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, pred);
  }

  std::optional<common::ChildProcess> child_;
  std::thread out_thread_, err_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<common::Json> lines_;
  std::string err_;
  int last_id_ = 0;
};

}  // namespace tolvo::extension::test
