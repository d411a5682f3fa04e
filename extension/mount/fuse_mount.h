// The kernel side: a FUSE 3 mount whose requests go to a BucketFs.
//
// Threads: mount() on any thread; loop() runs libfuse's multi-threaded
// request loop on the calling thread (requests are served on libfuse's own
// worker threads, never the main thread, which the daemon needs) and returns
// once the mount has ended, unmounted. stop() from any other thread ends it:
// requests being served finish first (a save in progress completes), then the
// mount goes. An unmount from outside (fusermount3 -u) also ends loop().
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include "common/result.h"
#include "extension/mount/bucket_fs.h"

struct fuse;

namespace tolvo::extension::mount {

class FuseMount {
 public:
  // `debug`: libfuse prints every request (FUSE's -d).
  [[nodiscard]] static common::Result<std::unique_ptr<FuseMount>> mount(const std::string& mountpoint, bool debug,
                                                                        BucketFs& fs);
  ~FuseMount();
  FuseMount(const FuseMount&) = delete;
  FuseMount& operator=(const FuseMount&) = delete;

  // Blocks until the mount ends; returns 0, or libfuse's error.
  int loop();
  // Returns once loop() has ended (it does not wait for loop() to return).
  void stop();

 private:
  FuseMount() = default;
  struct fuse* fuse_ = nullptr;
  BucketFs* fs_ = nullptr;
  bool mounted_ = false;
  std::atomic<bool> looping_{false};
  pthread_t loop_thread_{};
};

}  // namespace tolvo::extension::mount
