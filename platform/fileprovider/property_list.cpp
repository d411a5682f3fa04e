/*
 * Loads a property list file with libplist and copies its top-level dictionary into plain C++
 * values. The reader takes the whole file into memory, parses it into a tree, then walks the
 * dictionary once and hands each child node to the converter. The tree is freed when the reader
 * returns, so the result holds copies and no pointers into it.
 */
#include "platform/fileprovider/property_list.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "platform/fileprovider/file_manager.h"

namespace tolvo::platform::fileprovider {
namespace {

struct PlistFree {
  void operator()(plist_t node) const noexcept { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

PropertyListValue value_of(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string out = text == nullptr ? std::string() : std::string(text);
      std::free(text);
      return out;
    }
    case PLIST_BOOLEAN: {
      std::uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      // libplist keeps negative integers as their two's complement.
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      // The cast restores the sign: a stored 0xFFFFFFFFFFFFFFFF becomes -1, and an unsigned value
      // of 2^63 or more also comes out negative.
      return static_cast<std::int64_t>(u);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return d;
    }
    case PLIST_DATE:
      return PropertyListOther{"date"};
    case PLIST_DATA:
      return PropertyListOther{"data"};
    case PLIST_ARRAY:
      return PropertyListOther{"array"};
    case PLIST_DICT:
      return PropertyListOther{"dictionary"};
    default:
      return PropertyListOther{"unknown"};
  }
}

}  // namespace

std::optional<PropertyListDictionary> readPropertyListDictionary(const std::filesystem::path& file) {
  auto bytes = FileManager::contents(file);
  // The parser takes a 32-bit length, so a larger file is refused before the cast could cut its
  // size.
  if (!bytes || bytes->empty() || bytes->size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  plist_t raw = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

  PropertyListDictionary out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root.get(), &it);
  for (;;) {
    char* key = nullptr;
    plist_t node = nullptr;
    plist_dict_next_item(root.get(), it, &key, &node);
    // A null node marks the end and is the loop's only exit.
    if (node == nullptr) {
      std::free(key);
      break;
    }
    if (key != nullptr) out.insert_or_assign(std::string(key), value_of(node));
    std::free(key);
  }
  std::free(it);
  return out;
}

}  // namespace tolvo::platform::fileprovider
