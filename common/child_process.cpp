#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace tolvo::common {
namespace {

Error sys_error(int err) {
  return Error{err == ENOENT ? Code::kNotFound : Code::kInternal,
               std::generic_category().message(err)};
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.r = fds[0];
  p.w = fds[1];
  return 0;
}

int take(int& fd) {
  const int v = fd;
  fd = -1;
  return v;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ProcessSpec& spec) {
  if (spec.argv.empty()) return fail(Code::kInvalidArgument, "empty argument vector");
  Pipe in, out, err;
  if (spec.in == StdStream::kPipe) {
    if (int e = make_pipe(in)) return std::unexpected(sys_error(e));
  }
  if (spec.out == StdStream::kPipe) {
    if (int e = make_pipe(out)) return std::unexpected(sys_error(e));
  }
  if (spec.err == StdStream::kPipe) {
    if (int e = make_pipe(err)) return std::unexpected(sys_error(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](StdStream mode, Pipe& p, int target, bool child_reads) {
    if (mode == StdStream::kPipe) {
      posix_spawn_file_actions_adddup2(&fa, child_reads ? p.r : p.w, target);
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
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  const bool search = spec.argv[0].find('/') == std::string::npos;
  const int rc = search ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(),
                                       spec.env ? envp.data() : environ)
                        : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(),
                                      spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(sys_error(rc));

  ChildProcess child;
  child.pid_ = pid;
  child.in_ = take(in.w);
  child.out_ = take(out.r);
  child.err_ = take(err.r);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      reaped_(std::exchange(other.reaped_, false)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

void ChildProcess::close_stdin() noexcept {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int ChildProcess::release_stdout() noexcept { return take(out_); }

int ChildProcess::release_stderr() noexcept { return take(err_); }

void ChildProcess::kill(int signal_number) noexcept {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal_number);
}

Result<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return fail(Code::kFailedPrecondition, "process already reaped");
  int st = 0;
  pid_t r;
  while ((r = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(sys_error(errno));
  reaped_ = true;
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.signal = WTERMSIG(st);
  } else {
    s.code = WEXITSTATUS(st);
  }
  return s;
}

Result<CapturedRun> run_and_capture(ProcessSpec spec, const RunLimits& limits) {
  auto started = ChildProcess::start(spec);
  if (!started) return std::unexpected(started.error());
  ChildProcess child = std::move(*started);

  // A self-pipe wakes the poll loop the moment the token is cancelled.
  Pipe wake;
  if (int e = make_pipe(wake)) return std::unexpected(sys_error(e));
  CancelToken::Registration reg;
  if (limits.cancel) {
    const int wfd = wake.w;
    reg = limits.cancel->on_cancel([wfd] {
      const char c = 1;
      [[maybe_unused]] ssize_t n = write(wfd, &c, 1);
    });
  }

  CapturedRun run;
  const auto deadline = limits.timeout ? std::chrono::steady_clock::now() + *limits.timeout
                                       : std::chrono::steady_clock::time_point::max();
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&run.out, &run.err};
  bool open_[2] = {fds[0] >= 0, fds[1] >= 0};
  bool killed = false;
  char buf[65536];
  while (open_[0] || open_[1]) {
    pollfd p[3];
    int n = 0;
    int idx[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (open_[i]) {
        idx[i] = n;
        p[n++] = {fds[i], POLLIN, 0};
      }
    }
    const int wake_idx = n;
    p[n++] = {wake.r, POLLIN, 0};
    int wait_ms = -1;
    if (limits.timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
    }
    const int pr = poll(p, static_cast<nfds_t>(n), killed ? 1000 : wait_ms);
    if (pr < 0 && errno != EINTR) break;
    if (!killed) {
      if (limits.cancel && limits.cancel->is_cancelled()) {
        run.cancelled = true;
        child.kill();
        killed = true;
      } else if (limits.timeout && std::chrono::steady_clock::now() >= deadline) {
        run.timed_out = true;
        child.kill();
        killed = true;
      }
    }
    if (pr <= 0) {
      // After a kill, a grandchild may still hold the pipe open; stop waiting.
      if (killed && pr == 0) break;
      continue;
    }
    if (p[wake_idx].revents & POLLIN) {
      char c;
      [[maybe_unused]] ssize_t r = read(wake.r, &c, 1);
    }
    for (int i = 0; i < 2; ++i) {
      if (idx[i] < 0 || !(p[idx[i]].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = read(fds[i], buf, sizeof buf);
      if (r > 0) {
        const std::size_t room = limits.max_capture_bytes - std::min(limits.max_capture_bytes, sinks[i]->size());
        sinks[i]->append(buf, std::min(room, static_cast<std::size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        open_[i] = false;
      }
    }
  }
  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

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
