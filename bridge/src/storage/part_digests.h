// The first pass over a file sent in parts: one read from start to end that
// hashes the whole file (the digest announced when the upload starts) and,
// from the same bytes, every part. The parts are later sent straight from the
// file and each is held to its digest here, so the object stored is exactly
// the file that the whole digest describes, or nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace tolvo::bridge::storage {

inline constexpr std::size_t kPartBytes = 16u * 1024u * 1024u;

struct FileDigests {
  std::uint64_t bytes = 0;                // read until the file ended
  std::string sha256_hex;                 // of all of them
  std::vector<std::string> part_sha256s;  // of each `part_bytes` slice, in order
};

// Reads `fd` from offset 0 until end of file (whatever its size was when the
// caller looked). Errors: error_from_errno of the read that failed.
// `part_bytes` must not be 0.
[[nodiscard]] common::Result<FileDigests> digest_file_parts(int fd, std::size_t part_bytes = kPartBytes);

}  // namespace tolvo::bridge::storage
