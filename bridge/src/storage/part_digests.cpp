#include "bridge/src/storage/part_digests.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/hashing.h"
#include "common/system_error.h"

namespace tolvo::bridge::storage {
namespace {

constexpr std::size_t kReadBytes = 1024u * 1024u;

}  // namespace

common::Result<FileDigests> digest_file_parts(int fd, std::size_t part_bytes) {
  FileDigests out;
  common::Sha256Stream whole;
  common::Sha256Stream part;
  std::uint64_t in_part = 0;
  std::string buffer(kReadBytes, '\0');
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(out.bytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::error_from_errno(errno));
    }
    if (n == 0) break;
    std::string_view got(buffer.data(), static_cast<std::size_t>(n));
    whole.update(got);
    out.bytes += got.size();
    while (!got.empty()) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), part_bytes - in_part));
      part.update(got.substr(0, take));
      got.remove_prefix(take);
      in_part += take;
      if (in_part == part_bytes) {
        out.part_sha256s.push_back(common::to_hex(part.finish()));
        part = common::Sha256Stream();
        in_part = 0;
      }
    }
  }
  if (in_part > 0) out.part_sha256s.push_back(common::to_hex(part.finish()));
  out.sha256_hex = common::to_hex(whole.finish());
  return out;
}

}  // namespace tolvo::bridge::storage
