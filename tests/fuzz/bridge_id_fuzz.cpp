// fuzz-links: tolvo_fileprovider_bridge
// Paths and keys come from the system and from the bucket: normalising must
// be idempotent and refuse dot segments, identifiers must decode back to the
// kind and path, and argument reading must always give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/src/config/s3_config.h"
#include "bridge/src/ffi/arguments.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/storage/name_order.h"
#include "common/text.h"

namespace {

std::string base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    __builtin_trap();
  };
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    buffer = (buffer << 6) | static_cast<unsigned>(value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo::bridge::config;
  using namespace tolvo::bridge::ffi;
  using namespace tolvo::bridge::items;
  using namespace tolvo::bridge::storage;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  auto arg = ffi_cstr_arg(bytes.c_str(), "path");
  if (!arg || !tolvo::common::is_valid_utf8(*arg) || tolvo::common::trim_unicode_whitespace(*arg) != *arg)
    __builtin_trap();

  auto normal = normalize_virtual_path(*arg);
  if (normal) {
    auto again = normalize_virtual_path(*normal);
    if (!again || *again != *normal) __builtin_trap();
    if (!normal->empty() && (normal->front() == '/' || normal->back() == '/')) __builtin_trap();
    if (normal->find("//") != std::string::npos) __builtin_trap();
    for (bool dir : {false, true}) {
      const std::string id = deterministic_id(*normal, dir);
      if (normal->empty() && dir) {
        if (id != "root") __builtin_trap();
        continue;
      }
      if (!id.starts_with("tolvo_")) __builtin_trap();
      if (base64url_decode(std::string_view(id).substr(6)) != (dir ? "d:" : "f:") + *normal) __builtin_trap();
    }
  } else if (normal.error().message != kDotSegmentsMessage) {
    __builtin_trap();
  }

  if (!tolvo::common::is_valid_utf8(unicode_lower(*arg))) __builtin_trap();
  // The configuration reader must never quote what it was given: the seed
  // puts a marker where a secret would be.
  auto config = parse_s3_config(bytes);
  if (!config && config.error().message.find("SECRET-") != std::string::npos) __builtin_trap();
  return 0;
}
