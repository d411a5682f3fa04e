/*
 * Fills 16 bytes with random data, stamps the version and variant bits, and prints them as grouped
 * hexadecimal.
 */
#include "platform/fileprovider/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace tolvo::platform::fileprovider {

UUID::UUID() {
  std::size_t got = 0;
  while (got < bytes_.size()) {
    const ssize_t n = ::getrandom(bytes_.data() + got, bytes_.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < bytes_.size()) {
    // The kernel refused (a seccomp sandbox): the C++ library's own source.
    std::random_device device;
    // Overwrites all the bytes, including those the kernel did deliver.
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(device());
  }
  // The high four bits become version 4: 0xFF turns into 0x4F.
  bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
  // The top two bits become 10, so 0xFF turns into 0xBF.
  bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::string UUID::uuidString() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 0x0F];
  }
  return out;
}

}  // namespace tolvo::platform::fileprovider
