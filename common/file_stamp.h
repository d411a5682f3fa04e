// What a file looks like from outside (identity, modification time, size),
// so that a reader can keep what it read and read again only once the file
// has changed. Cheap: one stat, no open.
//
// A file rewritten twice within one tick of the file system's clock keeps
// its modification time, and at the same size its stamp too. So a stamp is
// trusted only once it has settled: taken when its modification time lay at
// least kSettleTime in the past. Until then readers read again each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace tolvo::common {

struct FileStamp {
  int error = 0;  // errno of the stat (ENOENT: no such file); 0 when it worked
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;  // since the Unix epoch
  std::int64_t size = 0;
  bool settled = false;  // see the banner; a failed stat is settled

  // Same file, same time, same size (`settled` is not compared).
  [[nodiscard]] bool same_file_as(const FileStamp& other) const noexcept {
    return error == other.error && device == other.device && inode == other.inode && modified_ns == other.modified_ns &&
           size == other.size;
  }
};

inline constexpr std::chrono::seconds kSettleTime{2};

// Follows symbolic links, as a reader of the path does. Any thread.
[[nodiscard]] FileStamp stamp_file(const std::filesystem::path& path) noexcept;

// Whether what was read under `before` may be used instead of reading again
// under `now` (both taken by stamp_file, `before` ahead of that read).
[[nodiscard]] inline bool still_current(const FileStamp& before, const FileStamp& now) noexcept {
  return before.settled && now.same_file_as(before);
}

}  // namespace tolvo::common
