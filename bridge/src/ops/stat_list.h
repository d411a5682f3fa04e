// The two read operations behind stat_item and list_items: the metadata cache
// first (within its time-to-live), then the bucket, with what was learned
// written back and every item marked with its local state.
#pragma once

#include <string_view>
#include <vector>

#include "bridge/src/items/item_meta.h"
#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge::ops {

[[nodiscard]] common::Result<items::ItemMeta> stat_item_op(std::string_view raw_path);
[[nodiscard]] common::Result<std::vector<items::ItemMeta>> list_items_op(std::string_view raw_path);

}  // namespace tolvo::bridge::ops
