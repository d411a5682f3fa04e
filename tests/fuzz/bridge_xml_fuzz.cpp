// fuzz-links: tolvo_fileprovider_bridge
// Listing and write answers come from the storage: any byte string must give a
// page or one error, every item of a page must be addressable by its own path
// (a path holds one file and one folder at most), and an answer's root is read
// without its namespace prefix.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "bridge/src/items/item_path.h"
#include "bridge/src/storage/object_metadata.h"
#include "bridge/src/storage/object_writes.h"
#include "bridge/src/xml/xml_events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tolvo::bridge::items;
  using namespace tolvo::bridge::storage;
  using namespace tolvo::bridge::xml;
  for (std::string_view prefix : {std::string_view(), std::string_view("p/")}) {
    auto page = parse_listing_page(text, prefix, 0);
    if (!page) continue;
    std::set<std::string> seen;
    for (const auto& item : page->items) {
      auto normal = normalize_virtual_path(item.path);
      if (!normal || *normal != item.path || item.path.empty()) __builtin_trap();
      if (item.path.substr(0, prefix.size()) != prefix) __builtin_trap();
      if (item.path.find('\0') != std::string::npos) __builtin_trap();
      if (!seen.insert(item.id).second) __builtin_trap();
      if (item.id != deterministic_id(item.path, item.is_directory)) __builtin_trap();
    }
    if (page->next_token && page->next_token->empty()) __builtin_trap();
  }
  if (auto tag = parse_first_xml_tag(text, "UploadId")) {
    if (tag->empty()) __builtin_trap();
  }
  (void)parse_first_xml_tag(text, "KeyCount");
  // Whether a write counts rests on the answer's root, taken without its
  // namespace prefix (<s3:Error> is an error too).
  if (auto root = xml_root_name(text)) {
    if (root->find(':') != std::string::npos) __builtin_trap();
  }
  return 0;
}
