// Files the product writes for others (results, status, preferences, inbox,
// caches) are written to a private sibling temporary file and renamed into
// place, so a reader sees the old file or the whole new one, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace tolvo::common {

struct AtomicWriteOptions {
  bool create_parents = false;
  unsigned mode = 0644;  // before the process umask
};

// The temporary name is random and opened exclusively, so concurrent writers never share it
// and a target named "*.tmp" is never its own temporary. On failure the target
// is untouched and the temporary file removed. Errors: error_from_errno.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                       const AtomicWriteOptions& options = {});

// Compact JSON with sorted keys, parents created first.
[[nodiscard]] Status write_json_atomic(const std::filesystem::path& target, const Json& value);

struct CopyFileOptions {
  unsigned mode = 0644;  // set exactly (the umask does not apply)
};

// Which step of copy_file_atomic failed, for callers whose messages name it.
enum class CopyStep { kCopy, kMode };

// Copies `from` over `to` the same way: the bytes go to a private sibling
// temporary file (".<name>.XXXXXX") that gets `options.mode` and is then
// renamed over the target. On failure the target is untouched, the temporary
// file removed, and *failed_step (when given) says which step failed.
// Errors: error_from_errno of the failing call.
[[nodiscard]] Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                                      const CopyFileOptions& options = {}, CopyStep* failed_step = nullptr);

// Reads a whole file. Errors: error_from_errno.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Reads a whole file that must be a regular file; anything else (a FIFO, a
// device, a folder) is refused with kInvalidArgument "not a regular file"
// without waiting on it. Errors otherwise: error_from_errno.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace tolvo::common
