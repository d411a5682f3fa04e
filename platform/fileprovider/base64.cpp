/*
 * Encodes through the common helper and decodes with a table built at compile time. The decoder
 * gathers four 6-bit values into a 24-bit number and takes up to three bytes from it. A fault
 * discards the groups already decoded as well.
 */
#include "platform/fileprovider/base64.h"

#include <array>
#include <cstdint>

#include "common/text.h"

namespace tolvo::platform::fileprovider {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_decode_table() {
  std::array<int, 256> t{};
  // -1 marks characters outside the alphabet; "=" is one of them, so the decoder handles it before
  // the lookup.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<int, 256> kDecode = make_decode_table();

}  // namespace

std::string base64EncodedString(std::string_view bytes) { return common::base64_encode(bytes); }

std::optional<std::string> dataFromBase64Encoded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int fill = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Fill only at the end of the last group, never in its first two places.
        if (!last || j < 2) return std::nullopt;
        ++fill;
        v <<= 6;
        continue;
      }
      // Once fill has begun nothing else may follow, so "QQ=A" is refused.
      if (fill > 0) return std::nullopt;
      const int d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // "TWE=" gathers to 0x4D6100 with one fill, so 0x4D and 0x61 are written and the last byte is
    // dropped.
    out += static_cast<char>((v >> 16) & 0xFF);
    if (fill < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (fill < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace tolvo::platform::fileprovider
