// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104) on OpenSSL, the lower-case
// hex form the signer, the copy cache and the install checks use, and the
// digest of a whole file.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

struct evp_md_ctx_st;

namespace tolvo::common {

using Digest = std::array<unsigned char, 32>;

[[nodiscard]] Digest sha256(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] Digest hmac_sha256(std::string_view key, std::string_view data);
[[nodiscard]] std::string to_hex(const Digest& digest);

// 64 hexadecimal digits, either case.
[[nodiscard]] bool is_sha256_hex(std::string_view text) noexcept;

// Digest of a whole file read in 64 KiB steps (constant memory), as hex.
// Errors: error_from_errno of the open or read that failed.
[[nodiscard]] Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Incremental hashing for bodies fed piece by piece. Throws std::bad_alloc
// when OpenSSL cannot make a context.
class Sha256Stream {
 public:
  Sha256Stream();
  void update(std::string_view bytes);
  // The digest of everything fed; the stream is spent afterwards.
  [[nodiscard]] Digest finish();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

}  // namespace tolvo::common
