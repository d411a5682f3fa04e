// The File Provider framework's small value types: item identifiers and the
// container identifiers, versions, capabilities, content policies, changed
// fields, sync anchors, pages, domains, requests and options. Names and raw
// values are the framework's own.
#pragma once

#include <cstdint>
#include <string>

namespace tolvo::platform::fileprovider {

using NSFileProviderItemIdentifier = std::string;

// Identifiers are plain strings, so a container is recognised by comparing text. An item of the
// extension must not use one of these three values as its own identifier.
inline const NSFileProviderItemIdentifier NSFileProviderRootContainerItemIdentifier =
    "NSFileProviderRootContainerItemIdentifier";
inline const NSFileProviderItemIdentifier NSFileProviderWorkingSetContainerItemIdentifier =
    "NSFileProviderWorkingSetContainerItemIdentifier";
inline const NSFileProviderItemIdentifier NSFileProviderTrashContainerItemIdentifier =
    "NSFileProviderTrashContainerItemIdentifier";

// Content and metadata versions: opaque bytes chosen by the extension.
struct NSFileProviderItemVersion {
  // Two versions are equal only when both parts match byte for byte. The default
  // NSFileProviderItem::itemVersion() leaves both empty, so items that do not override it all
  // compare equal.
  std::string contentVersion;
  std::string metadataVersion;
  friend bool operator==(const NSFileProviderItemVersion&, const NSFileProviderItemVersion&) = default;
};

// Bit sets with the framework's raw values.
template <class Tag>
struct NSOptionSet {
  // Tag is never defined or stored; it only makes each option set a type of its own, so passing
  // changed fields where capabilities are expected does not compile even though both hold a 64-bit
  // number.
  std::uint64_t rawValue = 0;
  // True only when every bit of other is set. With rawValue 3, contains({2}) holds, while
  // contains({6}) fails because 3 & 6 is 2. An empty set is contained in any set.
  [[nodiscard]] constexpr bool contains(NSOptionSet other) const noexcept {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  friend constexpr NSOptionSet operator|(NSOptionSet a, NSOptionSet b) noexcept {
    return {a.rawValue | b.rawValue};
  }
  // Keeps the shared bits, to be compared with an empty set when any overlap is enough; contains()
  // asks for all of them.
  friend constexpr NSOptionSet operator&(NSOptionSet a, NSOptionSet b) noexcept {
    return {a.rawValue & b.rawValue};
  }
  friend constexpr bool operator==(NSOptionSet, NSOptionSet) = default;
};

using NSFileProviderItemCapabilities = NSOptionSet<struct NSFileProviderItemCapabilitiesTag>;
// Each capability is a separate power of two, so they combine with | without disturbing one
// another: reading and writing give 3.
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsReading{1};
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsWriting{2};
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsReparenting{4};
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsRenaming{8};
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsTrashing{16};
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsDeleting{32};
// Not part of the default NSFileProviderItem::capabilities(), which add up to 63, so an item that
// may be evicted has to override that method.
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsEvicting{64};
// The same bits under their other names.
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsContentEnumerating{1};
// Equal to AllowsWriting, so a set cannot tell the two apart: granting one on an item grants the
// other.
inline constexpr NSFileProviderItemCapabilities NSFileProviderItemCapabilitiesAllowsAddingSubItems{2};

using NSFileProviderItemFields = NSOptionSet<struct NSFileProviderItemFieldsTag>;
// One bit for each field of an item, so a single call can report several changes: new contents and
// a new name arrive as 1 | 2 = 3. Test with contains(), since comparing with == misses such
// combined changes.
inline constexpr NSFileProviderItemFields NSFileProviderItemContents{1};
inline constexpr NSFileProviderItemFields NSFileProviderItemFilename{2};
inline constexpr NSFileProviderItemFields NSFileProviderItemParentItemIdentifier{4};
inline constexpr NSFileProviderItemFields NSFileProviderItemLastUsedDate{8};
inline constexpr NSFileProviderItemFields NSFileProviderItemTagData{16};
inline constexpr NSFileProviderItemFields NSFileProviderItemFavoriteRank{32};
inline constexpr NSFileProviderItemFields NSFileProviderItemCreationDate{64};
inline constexpr NSFileProviderItemFields NSFileProviderItemContentModificationDate{128};
inline constexpr NSFileProviderItemFields NSFileProviderItemFileSystemFlags{256};
inline constexpr NSFileProviderItemFields NSFileProviderItemExtendedAttributes{512};

using NSFileProviderCreateItemOptions = NSOptionSet<struct NSFileProviderCreateItemOptionsTag>;
// The create, modify and delete options each use bit 1 with a different meaning; only their tags
// keep them apart.
inline constexpr NSFileProviderCreateItemOptions NSFileProviderCreateItemMayAlreadyExist{1};
using NSFileProviderModifyItemOptions = NSOptionSet<struct NSFileProviderModifyItemOptionsTag>;
inline constexpr NSFileProviderModifyItemOptions NSFileProviderModifyItemMayAlreadyExist{1};
using NSFileProviderDeleteItemOptions = NSOptionSet<struct NSFileProviderDeleteItemOptionsTag>;
inline constexpr NSFileProviderDeleteItemOptions NSFileProviderDeleteItemRecursive{1};

// Unscoped, so the names are used without a prefix and convert to integers. These are
// alternatives, not bits to combine: 3 is a policy of its own, not 1 and 2 together.
enum NSFileProviderContentPolicy : long {
  NSFileProviderContentPolicyInherited = 0,
  NSFileProviderContentPolicyDownloadLazily = 1,
  NSFileProviderContentPolicyDownloadLazilyAndEvictOnRemoteUpdate = 2,
  NSFileProviderContentPolicyDownloadEagerlyAndKeepDownloaded = 3,
};

// Opaque bytes chosen by the extension; the framework hands them back.
struct NSFileProviderSyncAnchor {
  std::string rawValue;
  friend bool operator==(const NSFileProviderSyncAnchor&, const NSFileProviderSyncAnchor&) = default;
};

// Same layout as a sync anchor but a separate type, so a page cannot be handed to enumerateChanges
// by mistake.
struct NSFileProviderPage {
  std::string rawValue;
  friend bool operator==(const NSFileProviderPage&, const NSFileProviderPage&) = default;
};
// The pages with which the framework starts an enumeration.
inline const NSFileProviderPage NSFileProviderInitialPageSortedByDate{"NSFileProviderInitialPageSortedByDate"};
inline const NSFileProviderPage NSFileProviderInitialPageSortedByName{"NSFileProviderInitialPageSortedByName"};

// The manager's handler table is keyed by identifier alone; two domains that differ only in
// displayName share one handler.
struct NSFileProviderDomain {
  std::string identifier;
  std::string displayName;
};

// Who asked: the extension ignores it.
struct NSFileProviderRequest {};

}  // namespace tolvo::platform::fileprovider
