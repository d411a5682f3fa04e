/*
 * Starts programs with posix_spawn and, for callers that want the output, collects it under a
 * time-out, a cancel token and a size limit. ChildProcess::start wires the standard streams and
 * returns an object that owns the process id and the parent's pipe ends. capture_output polls the
 * output pipes until they close, keeps watching until the child exits, and reaps it through wait.
 * Destroying a ChildProcess that was not reaped kills the child and blocks until it is gone, so no
 * zombie stays behind.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/system_error.h"

extern char** environ;

namespace tolvo::common {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a child without open pipes is asked whether it has ended while
// a time-out or a token is watched: soon at first (a child that just closed
// its pipes by ending is a moment away from being reapable), then every
// 200 ms at most.
constexpr std::chrono::milliseconds kFirstExitPoll{1};
constexpr std::chrono::milliseconds kLongestExitPoll{200};

}  // namespace

Result<ChildProcess> ChildProcess::start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return fail(Code::kInvalidArgument, "empty argument vector");
  PipeFds in, out, err;
  for (auto [mode, fds] : {std::pair{spec.in, &in}, std::pair{spec.out, &out}, std::pair{spec.err, &err}}) {
    if (mode != StdStream::kPipe) continue;
    auto made = make_pipe();
    if (!made) return std::unexpected(made.error());
    *fds = std::move(*made);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Puts the child's end of a pipe, or /dev/null, on descriptor 0, 1 or 2. An inherited stream
  // gets no action and stays the parent's.
  auto wire = [&](StdStream mode, const PipeFds& p, int target, bool child_reads) {
    if (mode == StdStream::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, child_reads ? p.read.get() : p.write.get(), target);
    } else if (mode == StdStream::kNull) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
    }
  };
  wire(spec.in, in, 0, true);
  wire(spec.out, out, 1, false);
  wire(spec.err, err, 2, false);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The signal mask and ignored signals survive an exec, so both are reset; otherwise a signal
  // blocked in this thread would stay blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Without env the child gets this process's environment; an empty list gives it an empty one.
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  // Only a bare name such as "ls" is looked up in PATH; "./ls" is taken as a path.
  const bool search = spec.argv[0].find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(),
                                       spec.env ? envp.data() : environ)
                        : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(),
                                      spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(error_from_errno(rc, spec.errno_text));

  ChildProcess child;
  child.pid_ = pid;
  child.text_ = spec.errno_text;
  // Only the parent's ends are kept. The child's ends go with the local pairs on return, since a
  // write end still open here would keep the reader from ever seeing end of file.
  child.in_ = std::move(in.write);
  child.out_ = std::move(out.read);
  child.err_ = std::move(err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      reaped_(std::exchange(other.reaped_, false)),
      text_(other.text_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    reaped_ = std::exchange(other.reaped_, false);
    text_ = other.text_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void ChildProcess::kill(int signal_number) noexcept {
  // A pid of -1 would address every process we may signal, and the number of a reaped child may
  // already belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal_number);
}

Result<bool> ChildProcess::has_exited() const {
  if (pid_ <= 0 || reaped_) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOWAIT leaves an ended child reapable for wait(). With WNOHANG the call also succeeds while
  // the child runs, and then si_pid is still 0.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(error_from_errno(errno, text_));
  }
  return info.si_pid != 0;
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return fail(Code::kFailedPrecondition, "process already reaped");
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(error_from_errno(errno, text_));
  reaped_ = true;
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  } else {
    s.code = WEXITSTATUS(st);
  }
  return s;
}

Result<CapturedRun> capture_output(ChildProcess& child, const RunLimits& limits) {
  // A self-pipe wakes the poll loop the moment the token is cancelled; shared
  // with the callback, which cancel() may still be running when we return.
  auto made = make_pipe(O_NONBLOCK);
  if (!made) return std::unexpected(made.error());
  const auto wake = std::make_shared<PipeFds>(std::move(*made));
  CancelToken::Registration reg;
  if (limits.cancel != nullptr) {
    reg = limits.cancel->on_cancel([wake] {
      const char c = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->write.get(), &c, 1);
    });
  }

  CapturedRun run;
  const bool watched = limits.timeout.has_value() || limits.cancel != nullptr;
  const auto deadline = limits.timeout ? SteadyClock::now() + *limits.timeout : SteadyClock::time_point::max();
  bool killed = false;
  // Kills the child once when the token fired or the time is up.
  auto enforce_limits = [&] {
    if (killed) return;
    // The token is tested first, so a run that is both cancelled and past its deadline counts as
    // cancelled only.
    if (limits.cancel != nullptr && limits.cancel->is_cancelled()) {
      run.cancelled = true;
    } else if (limits.timeout && SteadyClock::now() >= deadline) {
      run.timed_out = true;
    } else {
      return;
    }
    child.kill();
    killed = true;
  };
  // Time for the next poll; a cap of 0 means no cap. With 1500 ms left, a cap of 200 gives 200 and
  // a cap of 0 gives 1500; past the deadline it is 0. Without a time-out or a cap it is -1, which
  // waits until a descriptor is ready.
  auto wait_ms = [&](std::chrono::milliseconds cap) {
    if (killed) return 1000;
    if (!limits.timeout) return cap.count() > 0 ? static_cast<int>(cap.count()) : -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (cap.count() > 0) left = std::min(left, cap);
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  auto drain_wake = [&] {
    char c[16];
    // The pipe does not block, so the loop ends once it is empty. A byte left in it would make
    // each later poll return at once.
    while (::read(wake->read.get(), c, sizeof c) > 0) {
    }
  };

  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&run.out, &run.err};
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int n = 0;
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        idx[i] = n;
        p[n++] = {fds[i], POLLIN, 0};
      }
    }
    p[n++] = {wake->read.get(), POLLIN, 0};
    const int pr = poll(p, static_cast<nfds_t>(n), wait_ms(std::chrono::milliseconds(0)));
    if (pr < 0 && errno != EINTR) break;
    // When the time-out itself ended the poll, pr is 0 and the loop ends right after the kill.
    // After a cancellation the wake byte usually makes pr positive, so reading goes on until the
    // pipes close or stay silent for 1000 ms.
    enforce_limits();
    if (pr <= 0) {
      // After a kill, a grandchild may still hold the pipe open; stop waiting.
      if (killed && pr == 0) break;
      continue;
    }
    drain_wake();
    for (int i = 0; i < 2; ++i) {
      if (idx[i] < 0 || !(p[idx[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::read(fds[i], buf, sizeof buf);
      if (r > 0) {
        // Output beyond the limit is still read but dropped, so the child never blocks on a full
        // pipe. With a limit of 100 and 90 bytes held, a read of 50 appends 10.
        const std::size_t room = limits.max_capture_bytes - std::min(limits.max_capture_bytes, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        // Ends the polling of this stream only; the descriptor itself still belongs to the child
        // object.
        fds[i] = -1;
      }
    }
  }
  // The outputs are closed (or were never piped), yet the child may live on:
  // keep the limits in force until it ends.
  for (auto pause = kFirstExitPoll; watched && !killed; pause = std::min(pause * 2, kLongestExitPoll)) {
    auto ended = child.has_exited();
    // A failed query ends the watch too, and the wait below then has the last word. The pauses
    // grow 1, 2, 4 up to 128 ms and then stay at 200; polling the wake pipe lets a cancellation
    // cut them short.
    if (!ended || *ended) break;
    pollfd p = {wake->read.get(), POLLIN, 0};
    (void)poll(&p, 1, wait_ms(pause));
    drain_wake();
    enforce_limits();
  }
  // A killed child is reaped here as well, so a timed-out or cancelled run is returned as a result
  // with its flag set, not as an error.
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

// The child lives in this function, so when capture_output fails, its destructor kills and reaps
// it.
Result<CapturedRun> run_and_capture(ProcessSpec spec, const RunLimits& limits) {
  auto started = ChildProcess::start(spec);
  if (!started) return std::unexpected(started.error());
  return capture_output(*started, limits);
}

// No pipes and no limits: the call blocks until the program ends by itself.
Result<ExitStatus> run_inherit(const std::vector<std::string>& argv) {
  ProcessSpec spec;
  spec.argv = argv;
  spec.in = StdStream::kInherit;
  spec.out = StdStream::kInherit;
  spec.err = StdStream::kInherit;
  auto child = ChildProcess::start(spec);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace tolvo::common
