/*
 * Computes SHA-256 digests and HMACs through OpenSSL for strings, streams and files. One-shot
 * hashes go through digest_parts, which reuses one context per thread, while each Sha256Stream
 * owns its context and so can stay open while one-shot hashes run on the same thread. Both use the
 * same algorithm object. Failing to create or start a context throws std::bad_alloc; file errors
 * come back in the Result.
 */
#include "common/hashing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "common/system_error.h"
#include "common/unique_fd.h"

namespace tolvo::common {
namespace {

// Fetched once: an implicit fetch on every EVP_DigestInit costs more than the
// hashing of a canonical request itself.
const EVP_MD* sha256_md() {
  // The static is initialised once even when threads race, and it is not freed, so the pointer
  // stays valid for the whole process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Each digest_parts call initialises the context anew, so nothing carries over from the previous
// hash and no lock is needed.
EVP_MD_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  return ctx.get();
}

// Hashes the parts as if they were joined, without building the joined string. `out` needs room
// for 32 bytes.
void digest_parts(std::initializer_list<std::string_view> parts, unsigned char* out) {
  EVP_MD_CTX* ctx = thread_ctx();
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) throw std::bad_alloc();
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
}

}  // namespace

Digest sha256(std::string_view bytes) {
  Digest d{};
  digest_parts({bytes}, d.data());
  return d;
}

std::string to_hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High half first: byte 0xaf becomes 'a', then 'f'.
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

Digest hmac_sha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlock = 64;
  unsigned char k0[kBlock] = {};
  // A key above 64 bytes is replaced by its 32-byte digest; one of exactly 64 is used as it is.
  // Either way the unused end of k0 stays zero.
  if (key.size() > kBlock) {
    digest_parts({key}, k0);
  } else {
    std::memcpy(k0, key.data(), key.size());
  }
  char ipad[kBlock], opad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k0[i] ^ 0x36);
    opad[i] = static_cast<char>(k0[i] ^ 0x5c);
  }
  Digest inner{}, outer{};
  // The inner hash covers the ipad block and the data, the outer one the opad block and the inner
  // digest.
  digest_parts({std::string_view(ipad, kBlock), data}, inner.data());
  digest_parts({std::string_view(opad, kBlock),
                std::string_view(reinterpret_cast<const char*>(inner.data()), inner.size())},
               outer.data());
  return outer;
}

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void Sha256Stream::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

Digest Sha256Stream::finish() {
  Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
  return d;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs that another thread may start meanwhile.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(error_from_errno(errno));
  Sha256Stream hasher;
  std::vector<char> buf(65536);
  while (true) {
    const ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so repeating it skips nothing.
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(errno));
    }
    if (n == 0) break;
    // A read may fill only part of the buffer, so just the n bytes received are hashed.
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return to_hex(hasher.finish());
}

}  // namespace tolvo::common
