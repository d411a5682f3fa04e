// The kernel side: a FUSE 3 mount whose requests go to a BucketFs.
//
// Threads: mount() on any thread; loop() runs libfuse's multi-threaded
// request loop on the calling thread (requests are served on libfuse's own
// worker threads, never the main thread, which the daemon needs) and returns
// once the mount has ended, unmounted. stop() from any other thread ends it:
// requests being served finish first (a save in progress completes), then the
// mount goes. An unmount from outside (fusermount3 -u) also ends loop().
// Requests that may wait for the bucket run on an Offload's workers, so that
// the kernel's interrupt of one answers EINTR at once; work so abandoned may
// run on after loop() has returned: idle() says when none is left (it calls
// the `on_idle` given to mount() when that happens), and the destructor
// waits for it.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "extension/mount/bucket_fs.h"
#include "extension/mount/offload.h"

struct fuse;

namespace tolvo::extension::mount {

class FuseMount {
 public:
  // `debug`: libfuse prints every request (FUSE's -d). `on_idle`: called on
  // a worker when the last piece of offloaded work has ended.
  [[nodiscard]] static common::Result<std::unique_ptr<FuseMount>> mount(const std::string& mountpoint, bool debug,
                                                                        BucketFs& fs,
                                                                        std::function<void()> on_idle = nullptr);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Blocks until the mount ends; returns 0, or libfuse's error.
  int loop();
  // Returns once loop() has ended (it does not wait for loop() to return).
  void stop();
  // No work of an interrupted request is still running.
  [[nodiscard]] bool idle() const;

  // For the request handlers.
  [[nodiscard]] BucketFs& fs() const noexcept { return *fs_; }
  [[nodiscard]] Offload& offload() const noexcept { return *offload_; }

  // The signal that wakes the loop's thread and that libfuse sends a
  // request's thread when the kernel interrupts the request.
  static constexpr int kWake = SIGUSR1;

 private:
  FuseMount() = default;
  struct fuse* fuse_ = nullptr;
  BucketFs* fs_ = nullptr;
  std::unique_ptr<Offload> offload_;
  bool mounted_ = false;
  std::atomic<bool> looping_{false};
  pthread_t loop_thread_{};
};

}  // namespace tolvo::extension::mount
