#include "common/file_stamp.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace tolvo::common {

FileStamp stamp_file(const std::filesystem::path& path) noexcept {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    stamp.error = errno != 0 ? errno : EIO;
    stamp.settled = true;
    return stamp;
  }
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.size = static_cast<std::int64_t>(st.st_size);
  // The file system stamps with the wall clock, so the settling is judged on
  // it too; a clock that cannot be read leaves the stamp unsettled.
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) == 0) {
    const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    const std::int64_t settle_ns = std::chrono::nanoseconds(kSettleTime).count();
    stamp.settled = stamp.modified_ns <= now_ns - settle_ns;
  }
  return stamp;
}

}  // namespace tolvo::common
