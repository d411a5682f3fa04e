/*
 * Resolves an App Group identifier to a folder through the provider installed for the process. The
 * lookup copies the provider's pointer out of a mutex-guarded slot, then asks it. One provider
 * builds and creates folders under the user's home, the other reads a fixed map. While the slot is
 * empty, no group is known.
 */
#include "platform/fileprovider/app_group_containers.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "platform/fileprovider/file_manager.h"

namespace tolvo::platform::fileprovider {
namespace {

std::mutex& containers_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<AppGroupContainers>& containers_slot() {
  static std::shared_ptr<AppGroupContainers> slot;
  return slot;
}

}  // namespace

EntitledAppGroupContainers::EntitledAppGroupContainers(std::vector<std::string> groupIdentifiers)
    : groups_(std::move(groupIdentifiers)) {}

std::optional<std::filesystem::path> EntitledAppGroupContainers::containerURL(
    std::string_view groupIdentifier) {
  // Checked before the identifier becomes part of a path, so an unlisted one creates no folder.
  if (std::find(groups_.begin(), groups_.end(), groupIdentifier) == groups_.end()) {
    return std::nullopt;
  }
  auto folder = FileManager::homeDirectoryForCurrentUser() / "Library" / "Group Containers" /
                std::string(groupIdentifier);
  // created_ records only successful creations, so a failed one is tried again on the next
  // request.
  std::lock_guard<std::mutex> lock(mu_);
  // Private to its user, as the system makes a group container.
  if (!created_.contains(folder) && FileManager::createDirectory(folder, true, 0700)) created_.insert(folder);
  return folder;
}

FixedAppGroupContainers::FixedAppGroupContainers(
    std::map<std::string, std::filesystem::path, std::less<>> folders)
    : folders_(std::move(folders)) {}

std::optional<std::filesystem::path> FixedAppGroupContainers::containerURL(
    std::string_view groupIdentifier) {
  const auto it = folders_.find(groupIdentifier);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<AppGroupContainers> installAppGroupContainers(
    std::shared_ptr<AppGroupContainers> containers) {
  std::lock_guard<std::mutex> lock(containers_mutex());
  // After the swap the parameter holds the previous provider, which the caller can install again
  // later.
  std::swap(containers_slot(), containers);
  return containers;
}

std::optional<std::filesystem::path> FileManager::containerURLForSecurityApplicationGroupIdentifier(
    std::string_view groupIdentifier) {
  // The copy keeps the provider alive if another thread replaces it meanwhile, and its folder work
  // runs without holding the slot's lock.
  std::shared_ptr<AppGroupContainers> current;
  {
    std::lock_guard<std::mutex> lock(containers_mutex());
    current = containers_slot();
  }
  if (!current) return std::nullopt;
  return current->containerURL(groupIdentifier);
}

}  // namespace tolvo::platform::fileprovider
