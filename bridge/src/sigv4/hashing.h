// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104) on OpenSSL, with the hex
// text form the signer and the copy cache use.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge {

using Digest = std::array<unsigned char, 32>;

[[nodiscard]] Digest sha256(std::string_view bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] Digest hmac_sha256(std::string_view key, std::string_view data);
[[nodiscard]] std::string to_hex(const Digest& digest);

// Digest of a whole file read in 64 KiB steps (constant memory).
// Failure: "hash upload source failed: " and the system's text.
[[nodiscard]] Result<std::string> sha256_hex_file(const std::filesystem::path& path);

// Incremental hashing for bodies fed piece by piece.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  [[nodiscard]] Digest finish();

 private:
  void* ctx_;
};

}  // namespace tolvo::bridge
