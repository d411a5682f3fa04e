/*
 * Feeds a file through OpenSSL's EVP digest in pieces of 64 KiB, so memory use does not grow with
 * the file, and writes the SHA-256 result as lower-case hex. Two small owners release the
 * descriptor and the digest context on whichever return is taken. The text check accepts both
 * letter cases, so a caller has to lower a given digest before comparing it with a computed one.
 */
#include "helper/src/media/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace tolvo::helper::media {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

struct FdClose {
  int fd;
  ~FdClose() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

common::Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  FdClose file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return common::fail(common::Code::kNotFound, std::generic_category().message(errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return common::fail(common::Code::kInternal, "SHA-256 unavailable");
  }
  unsigned char buf[1 << 16];
  while (true) {
    const ssize_t n = read(file.fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before data arrived leaves the file position unchanged,
      // so the same read is repeated.
      if (errno == EINTR) continue;
      return common::fail(common::Code::kInternal, std::generic_category().message(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xA3 gives 'a' (index 10), then '3'. The 32 digest bytes become 64
    // characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

bool is_sha256_hex(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace tolvo::helper::media
