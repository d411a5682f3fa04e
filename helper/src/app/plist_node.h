// An owned libplist node, freed with the tree below it.
#pragma once

#include <plist/plist.h>

#include <memory>

namespace tolvo::helper::app {

struct PlistFree {
  void operator()(void* node) const noexcept { plist_free(static_cast<plist_t>(node)); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

}  // namespace tolvo::helper::app
