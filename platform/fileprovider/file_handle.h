// NSFileHandle for the one way the extension writes files it does not own:
// whole lines appended to a log that other processes append to as well.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"

namespace tolvo::platform::fileprovider {

class NSFileHandle {
 public:
  // Opens the file for appending, creating it (mode 0644 before the umask)
  // when missing. Every write lands at the end of the file, also when another
  // process appended in between, so no line of theirs is overwritten.
  // Nothing but a regular file is opened: a link at the path is not followed
  // (it could point anywhere), and a FIFO or device is refused without
  // waiting for a reader; both give nothing.
  [[nodiscard]] static std::optional<NSFileHandle> forAppendingAtPath(const std::filesystem::path& path);
  // The process's standard error; never closed.
  [[nodiscard]] static NSFileHandle standardError();

  NSFileHandle(NSFileHandle&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), owned_(std::move(other.owned_)) {}
  NSFileHandle& operator=(NSFileHandle&&) = delete;
  NSFileHandle(const NSFileHandle&) = delete;
  NSFileHandle& operator=(const NSFileHandle&) = delete;
  ~NSFileHandle() = default;

  // seekToEndOfFile; false when the descriptor cannot seek.
  bool seekToEndOfFile();
  // All the bytes, in one system call whenever the system takes them whole;
  // false when a write failed.
  bool write(std::string_view data);

 private:
  NSFileHandle(int fd, bool owned) : fd_(fd), owned_(owned ? fd : -1) {}
  int fd_ = -1;             // where writes go
  common::UniqueFd owned_;  // the same descriptor when this handle closes it

};

}  // namespace tolvo::platform::fileprovider
