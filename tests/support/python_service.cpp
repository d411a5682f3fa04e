/*
 * Runs a Python server as a child process, reads its one-line JSON ready document and sends it
 * control requests through http_call. start builds the object before it waits, so that a second
 * thread already empties stderr while the calling thread reads stdout under a deadline. That
 * thread and stderr_tail share tail_ under tail_mutex_. stop ends the child before it joins the
 * thread, and is used by failed starts as well as by the destructor.
 */
#include "tests/support/python_service.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <utility>

#ifndef TOLVO_SOURCE_DIR
#error "TOLVO_SOURCE_DIR must name the source tree"
#endif

namespace tolvo::test_support {
namespace {

constexpr std::size_t kTailLimit = 64 * 1024;

// Reads one line from fd within the deadline; false on EOF, error or time-out.
bool read_line(int fd, std::chrono::steady_clock::time_point deadline, std::string& line) {
  char c = 0;
  for (;;) {
    // Worked out anew for each byte, so a server that trickles output cannot stretch the deadline.
    // Less than a millisecond rounds down to 0 and counts as expired; a negative value must not
    // reach poll, which would wait without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // One byte at a time, because anything read beyond the newline would be lost to later readers
    // of the pipe.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line += c;
  }
}

}  // namespace

std::filesystem::path support_file(std::string_view relative) {
  return std::filesystem::path(TOLVO_SOURCE_DIR) / "tests" / "support" / relative;
}

PythonService::PythonService(TempDir work, common::ChildProcess child)
    : work_(std::move(work)), child_(std::move(child)) {}

common::Result<std::unique_ptr<PythonService>> PythonService::start(
    const std::filesystem::path& script, const std::vector<std::string>& args,
    std::chrono::milliseconds timeout) {
  auto work = TempDir::create("tolvo-pysrv-");
  if (!work) return std::unexpected(work.error());
  common::ProcessSpec process;
  process.argv = {"python3", script.string()};
  process.argv.insert(process.argv.end(), args.begin(), args.end());
  const std::string work_dir = work->path().string();
  process.argv.insert(process.argv.end(),
                   {"--work-dir", work_dir, "--ready-file", (work->path() / "ready.json").string(),
                    "--exit-on-stdin-eof"});
  // The server stops when this pipe closes, so it never outlives the test
  // binary, even one that crashes.
  process.in = common::StdStream::kPipe;
  process.out = common::StdStream::kPipe;
  process.err = common::StdStream::kPipe;
  auto child = common::ChildProcess::start(process);
  if (!child) {
    return common::fail(child.error().code,
                        "start python3 " + script.string() + ": " + child.error().message);
  }
  std::unique_ptr<PythonService> service(new PythonService(std::move(*work), std::move(*child)));
  // stderr has to be read from here on: a full pipe would block the server before it prints its
  // ready line. The raw pointer stays valid because the object lives on the heap and stop joins
  // the thread before the members go.
  service->stderr_thread_ = std::thread([s = service.get()] { s->drain_stderr(); });

  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!read_line(service->child_.stdout_fd(), deadline, line)) {
    // Joins the stderr thread, so the tail used in the message holds everything that thread has
    // read.
    service->stop();
    return common::fail(
        common::Code::kUnavailable,
        script.filename().string() + " did not become ready: " + service->stderr_tail());
  }
  auto ready = common::parse_json(line);
  if (!ready || !ready->is_object() || !ready->contains("endpoint")) {
    service->stop();
    return common::fail(common::Code::kUnavailable,
                        script.filename().string() + " printed no ready document: " + line);
  }
  service->ready_ = std::move(*ready);
  service->endpoint_ = service->ready_.value("endpoint", "");
  // A server without TLS may leave this out; the path is then empty and control requests keep
  // curl's default trust store.
  service->ca_file_ = service->ready_.value("ca_file", "");
  return service;
}

PythonService::~PythonService() { stop(); }

void PythonService::drain_stderr() noexcept {
  const int fd = child_.stderr_fd();
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // End of file normally ends this loop. The 100 ms limit is for a pipe that another process
    // still holds open: stopping_ is looked at only when nothing is waiting, so pending output is
    // read first.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) {
      if (stopping_.load()) return;
      continue;
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Server complaints belong in the test's output as well.
    std::cerr.write(buffer, n);
    std::lock_guard<std::mutex> lock(tail_mutex_);
    tail_.append(buffer, static_cast<std::size_t>(n));
    // Cuts the oldest bytes: 65000 held plus 1000 new make 66000, so 464 go from the front.
    if (tail_.size() > kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
  }
}

std::string PythonService::stderr_tail() const {
  std::lock_guard<std::mutex> lock(tail_mutex_);
  return tail_;
}

void PythonService::stop() noexcept {
  // After a failed start the destructor calls stop a second time, and this makes that call do
  // nothing.
  if (stopped_ || child_.pid() <= 0) return;
  stopped_ = true;
  // End of file on stdin is the server's cue to exit, as --exit-on-stdin-eof asked for.
  child_.close_stdin();
  // Wait for the server to close its stdout on exit, then make sure.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const int fd = child_.stdout_fd();
  char buffer[256];
  while (fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // What arrives is thrown away; reading it keeps the server from blocking on a full pipe while
    // it shuts down. A result of 0 means that stdout was closed.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  // Sent on every path, as a closed stdout does not prove that the process has ended, and wait
  // could otherwise block.
  child_.kill(9);
  (void)child_.wait();
  // Set only after the child is gone, so that the thread keeps collecting its last complaints
  // until then.
  stopping_.store(true);
  if (stderr_thread_.joinable()) stderr_thread_.join();
}

common::Result<common::Json> PythonService::control(std::string_view method,
                                                    std::string_view target,
                                                    const common::Json& body) const {
  HttpCall call;
  call.method = std::string(method);
  call.url = endpoint_ + std::string(target);
  call.ca_file = ca_file_;
  // A null body, the default, sends neither content nor a Content-Type.
  if (!body.is_null()) {
    call.body = common::dump_compact(body);
    call.headers.emplace_back("Content-Type", "application/json");
  }
  auto reply = http_call(call);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok()) {
    return common::fail(
        common::Code::kUnavailable,
        "control " + call.method + " " + std::string(target) + ": " + reply->curl_error);
  }
  // An empty reply is parsed as null, so a success without content yields a null document instead
  // of a parse error.
  auto document = common::parse_json(reply->body.empty() ? "null" : reply->body);
  if (reply->status >= 400) {
    std::string message = reply->body;
    if (document && document->is_object()) message = document->value("error", reply->body);
    return common::fail(
        reply->status == 404 ? common::Code::kNotFound : common::Code::kFailedPrecondition,
        "control " + call.method + " " + std::string(target) + ": HTTP " +
            std::to_string(reply->status) + ": " + message);
  }
  // Checked after the status, so that an error reply which is not JSON is still reported with its
  // HTTP status and raw text.
  if (!document) return std::unexpected(document.error());
  return std::move(*document);
}

}  // namespace tolvo::test_support
