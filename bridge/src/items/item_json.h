// Writes ItemMeta records straight to compact JSON text, keys in ascending
// byte order: the same text as dumping to_json(item), without building a value
// tree first (a listing holds thousands of records).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/src/items/item_meta.h"

namespace tolvo::bridge::items {

void append_item_json(std::string& out, const ItemMeta& item);

[[nodiscard]] std::string items_json(const std::vector<ItemMeta>& items);

}  // namespace tolvo::bridge::items
