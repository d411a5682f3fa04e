/*
 * Keeps two maps in step under one mutex: what is known of each path, and the names each
 * enumerated folder holds. An enumeration's answer replaces a folder's names and drops the items
 * that have gone from them, while single answers and removals patch both maps. Lookups trust a
 * fresh parent listing first, even for absence, and otherwise fall back on the age of the item
 * itself. Both maps use the same keys without a leading slash, so paths must be built and split by
 * the helpers here.
 */
#include "extension/mount/item_table.h"

#include <algorithm>

#include "platform/fileprovider/ut_type.h"

namespace tolvo::extension::mount {

namespace fp = platform::fileprovider;

namespace {

// Strictly below, at any depth. The slash test keeps siblings apart: for folder "a/b", "a/b/c" has
// '/' at index 3 and matches, "a/bc" has 'c' there and does not.
bool is_below(std::string_view path, std::string_view folder) {
  if (folder.empty()) return !path.empty();
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

KnownItem ItemTable::describe(std::string path, const daemon::ItemPtr& item) {
  KnownItem k;
  k.path = std::move(path);
  k.item = item;
  const auto type = item->contentType();
  // An item without a content type counts as a file.
  k.folder = type && type->conforms(fp::UTType::folder());
  k.size = k.folder ? 0 : item->documentSize().value_or(0);
  if (const auto date = item->contentModificationDate()) {
    k.mtime = static_cast<std::int64_t>(date->time_since_epoch().count());
  }
  k.version = item->itemVersion().contentVersion;
  k.writable = item->capabilities().contains(fp::NSFileProviderItemCapabilitiesAllowsWriting);
  return k;
}

// "a/b/c" gives "a/b"; "a" gives "", the root. The root gives itself, so callers must treat the
// empty path apart.
std::string ItemTable::parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string ItemTable::name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ItemTable::join(std::string_view folder, std::string_view name) {
  // No slash below the root: "/x" would be a different key from "x".
  if (folder.empty()) return std::string(name);
  std::string out(folder);
  out += '/';
  out += name;
  return out;
}

std::vector<std::string> ItemTable::put_listing(const std::string& folder,
                                                const std::vector<daemon::ItemPtr>& children) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  // One entry per name, in the enumeration's order; where a file and a
  // folder share a name, the file.
  std::vector<KnownItem> listed;
  // Name to its index in `listed`, so that a later duplicate can replace the earlier one in its
  // place.
  std::map<std::string, std::size_t> at;
  std::vector<std::string> hidden;
  listed.reserve(children.size());
  for (const auto& child : children) {
    std::string name = child->filename();
    KnownItem known = describe(join(folder, name), child);
    if (auto seen = at.find(name); seen != at.end()) {
      KnownItem& before = listed[seen->second];
      if (before.folder != known.folder) hidden.push_back(known.path);
      // A file already seen stays. Otherwise the later child wins: a file over a folder, or the
      // last of two of the same kind.
      if (!before.folder && known.folder) continue;
      before = std::move(known);
      continue;
    }
    at.emplace(std::move(name), listed.size());
    listed.push_back(std::move(known));
  }
  Listing listing{{}, now};
  listing.names.reserve(listed.size());
  for (auto& known : listed) {
    listing.names.push_back(name_of(known.path));
    // Copied before the move: the right side of the assignment is evaluated first and would leave
    // `known.path` moved from.
    std::string path = known.path;
    items_[path] = Entry{std::move(known), now};
  }
  std::vector<std::string> vanished;
  // Compared before the old listing is overwritten. Removing a vanished folder also takes
  // everything known below it.
  if (auto old = listings_.find(folder); old != listings_.end()) {
    for (const auto& name : old->second.names) {
      if (!at.contains(name)) vanished.push_back(name);
    }
  }
  listings_[folder] = std::move(listing);
  for (const auto& name : vanished) remove_locked(join(folder, name));
  return hidden;
}

void ItemTable::put(const std::string& path, const daemon::ItemPtr& item) {
  std::lock_guard<std::mutex> lock(mu_);
  auto known = describe(path, item);
  // When a file becomes a folder or the reverse, whatever was known below the path no longer
  // holds.
  if (auto old = items_.find(path); old != items_.end() && old->second.known.folder != known.folder)
    remove_locked(path);
  items_[path] = Entry{std::move(known), Clock::now()};
  // The root is its own parent by parent_of, and would be listed within itself under an empty
  // name.
  if (path.empty()) return;
  // The listing's time stays as it was: one answer says nothing new about the other names.
  if (auto parent = listings_.find(parent_of(path)); parent != listings_.end()) {
    auto& names = parent->second.names;
    const std::string name = name_of(path);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
}

void ItemTable::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  remove_locked(path);
}

// The caller holds `mu_`, which is not recursive, so code under the lock calls this and not
// remove().
void ItemTable::remove_locked(const std::string& path) {
  std::erase_if(items_, [&](const auto& e) { return e.first == path || is_below(e.first, path); });
  std::erase_if(listings_, [&](const auto& e) { return e.first == path || is_below(e.first, path); });
  if (path.empty()) return;
  if (auto parent = listings_.find(parent_of(path)); parent != listings_.end()) {
    std::erase(parent->second.names, name_of(path));
  }
}

void ItemTable::forget_listing(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  // The folder's own item stays, as does its name in its parent's listing.
  std::erase_if(items_, [&](const auto& e) { return is_below(e.first, folder); });
  std::erase_if(listings_, [&](const auto& e) { return e.first == folder || is_below(e.first, folder); });
}

Lookup ItemTable::lookup(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto item = items_.find(path);
  if (!path.empty()) {
    if (auto parent = listings_.find(parent_of(path)); parent != listings_.end() && fresh(parent->second.listed)) {
      // Absence is concluded only from a fresh listing; with an expired one a missing item is
      // unknown.
      if (item == items_.end()) return {Known::kAbsent, std::nullopt};
      return {Known::kFound, item->second.known};
    }
  }
  if (item != items_.end() && fresh(item->second.learnt)) return {Known::kFound, item->second.known};
  return {};
}

std::optional<std::vector<KnownItem>> ItemTable::listing(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = listings_.find(folder);
  // No value means enumerate again; an empty vector means a folder known to be empty.
  if (found == listings_.end() || !fresh(found->second.listed)) return std::nullopt;
  std::vector<KnownItem> out;
  out.reserve(found->second.names.size());
  for (const auto& name : found->second.names) {
    if (auto item = items_.find(join(folder, name)); item != items_.end()) out.push_back(item->second.known);
  }
  return out;
}

}  // namespace tolvo::extension::mount
