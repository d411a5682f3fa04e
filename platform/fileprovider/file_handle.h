// NSFileHandle for the one way the extension writes files it does not own:
// whole lines appended to a log that other processes append to as well.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvo::platform::fileprovider {

class NSFileHandle {
 public:
  // Opens the file for appending, creating it (mode 0644 before the umask)
  // when missing. Every write lands at the end of the file, also when another
  // process appended in between, so no line of theirs is overwritten.
  [[nodiscard]] static std::optional<NSFileHandle> forAppendingAtPath(const std::filesystem::path& path);
  // The process's standard error; never closed.
  [[nodiscard]] static NSFileHandle standardError();

  NSFileHandle(NSFileHandle&& other) noexcept : fd_(other.fd_), owned_(other.owned_) { other.fd_ = -1; }
  NSFileHandle& operator=(NSFileHandle&&) = delete;
  NSFileHandle(const NSFileHandle&) = delete;
  NSFileHandle& operator=(const NSFileHandle&) = delete;
  ~NSFileHandle();

  // All the bytes, in one system call whenever the system takes them whole;
  // false when a write failed.
  bool write(std::string_view data);

 private:
  NSFileHandle(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_ = -1;
  bool owned_ = true;
};

}  // namespace tolvo::platform::fileprovider
