// Files the product writes for others (results, status, preferences, inbox)
// are written to a private sibling temporary file and renamed into place, so a
// reader sees the old document or the whole new one, never a part.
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
// is untouched and the temporary file removed.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                       const AtomicWriteOptions& options = {});

// Compact JSON with sorted keys, parents created first.
[[nodiscard]] Status write_json_atomic(const std::filesystem::path& target, const Json& value);

// Reads a whole file; the error message is the system's description.
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tolvo::common
