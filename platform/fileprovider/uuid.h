// Foundation's UUID: random version-4 identifiers and their text form
// (uuidString: 36 characters, upper-case hexadecimal digits in groups of 8,
// 4, 4, 4 and 12 joined by hyphens).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvo::platform::fileprovider {

class UUID {
 public:
  // A new random identifier (UUID()); any thread.
  UUID();
  [[nodiscard]] std::string uuidString() const;
  [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace tolvo::platform::fileprovider
