/*
 * Reads small kernel files under /sys, treating an unreadable or blank one as absent, and returns
 * network addresses sorted by interface index, since directory iteration promises no order.
 */
#include "platform/system/machine_identity.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/atomic_file.h"
#include "common/text.h"

namespace tolvo::platform::system {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_trimmed(const fs::path& file) {
  auto text = common::read_file(file);
  if (!text) return std::nullopt;
  const std::string_view trimmed = common::trim_ascii(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> hardware_uuid_text() { return read_trimmed("/sys/class/dmi/id/product_uuid"); }

std::vector<std::string> interface_hardware_addresses() {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  std::error_code ec;
  // A failure to open or advance lands in ec and ends the loop, so the addresses found up to then
  // are still returned.
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    auto address = read_trimmed(it->path() / "address");
    if (!address) continue;
    const auto index = read_trimmed(it->path() / "ifindex");
    // A missing or unparsable index becomes the largest value and sorts last: indexes 3, none, 1
    // come out as 1, 3, none.
    found.emplace_back(index ? common::parse_u64_decimal(*index).value_or(UINT64_MAX) : UINT64_MAX,
                       std::move(*address));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [index, address] : found) out.push_back(std::move(address));
  return out;
}

}  // namespace tolvo::platform::system
