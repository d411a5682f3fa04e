// An owned file descriptor: closed when the owner goes away, so an early
// return never leaks one. Move-only; one owner per descriptor.
#pragma once

#include <utility>

#include "common/result.h"
#include "common/system_error.h"

namespace tolvo::common {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (its error is lost) and owns `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes now and reports what close() said: a late write error of a file
  // surfaces here. An interrupted close counts as done (the descriptor is gone
  // on Linux either way). Closing nothing succeeds.
  [[nodiscard]] Status close(ErrnoText text = ErrnoText::kDescription);

 private:
  int fd_ = -1;
};

// Both ends of a pipe. Errors are the system's.
struct PipeFds {
  UniqueFd read;
  UniqueFd write;
};
// `flags` as for pipe2 (O_CLOEXEC is always added).
[[nodiscard]] Result<PipeFds> make_pipe(int flags = 0);

}  // namespace tolvo::common
