// Requests that may wait for the bucket run on worker threads of their own
// while the FUSE thread that received them waits, so that the waiting
// program can be stopped: when the kernel interrupts the request (the
// program got a signal), the FUSE thread answers EINTR at once and the work
// is abandoned, not cancelled. It runs to its end on its worker, which keeps
// the mount's records right (a save still saves, a rename still renames);
// only its answer is dropped, and `abandoned` undoes what no one will use (an
// open's handle).
//
// How the FUSE thread learns of the interrupt: libfuse (mounted with -o intr)
// sends the request's thread `wake_signal` once a second until the request
// ends; the wait blocks that signal but for the ppoll() in which it sleeps,
// so a signal that comes at any moment ends the wait, and `interrupted`
// (libfuse's fuse_interrupted(), on that thread) says whether it was the
// kernel's interrupt.
//
// Threads: run() from any thread, many at once; workers are made as needed
// (one per piece of work running or abandoned) and kept for the next; they
// block every signal. idle() from any thread. The destructor waits for the
// work still running, abandoned or not.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvo::extension::mount {

class Offload {
 public:
  // `interrupted`: whether the calling thread's request was interrupted.
  // `on_idle`: called on a worker whenever the last piece of work ends.
  Offload(std::function<bool()> interrupted, int wake_signal, std::function<void()> on_idle = nullptr);
  ~Offload();
  Offload(const Offload&) = delete;
  Offload& operator=(const Offload&) = delete;

  // Runs `work` (0 or a negative errno) on a worker and returns its answer,
  // or -EINTR as soon as the request is interrupted; `abandoned` then gets
  // the answer on the worker once the work has ended.
  int run(std::function<int()> work, std::function<void(int)> abandoned = nullptr);

  // No work is running.
  [[nodiscard]] bool idle() const;

 private:
  void serve();

  const std::function<bool()> interrupted_;
  const int wake_signal_;
  const std::function<void()> on_idle_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t waiting_workers_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tolvo::extension::mount
