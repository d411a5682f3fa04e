// Locations: the App Group container, the plug-in's log file, the cache
// folders.
#include "extension/app_group_paths.h"

#include "common/text.h"
#include "extension/bridge_environment.h"
#include "platform/fileprovider/file_manager.h"
#include "platform/fileprovider/process_info.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

}  // namespace

// The log path set in the environment wins; a blank value counts as unset and leads to the file
// under the user's Library/Logs.
fs::path AppGroupPaths::pluginLogURL() {
  adoptBridgeEnvironment();
  if (auto value = fp::ProcessInfo::environmentValue("TOLVO_PLUGIN_LOG_PATH")) {
    const std::string_view trimmed = common::trim_unicode_whitespace(*value);
    if (!trimmed.empty()) {
      std::error_code ec;
      fs::path path = fs::absolute(fs::path(trimmed), ec);
      // If the path cannot be made absolute, it is used as written instead of throwing.
      return ec ? fs::path(trimmed) : path;
    }
  }
  return fp::FileManager::homeDirectoryForCurrentUser() / "Library" / "Logs" / "fm_tolvo_plugin.log";
}

const fp::OSLog& AppGroupPaths::diagLogger() {
  // Never destroyed, so logging still works while the process exits.
  static const auto* log = new fp::OSLog("com.drovane.tolvo.fileprovider.extension", "tolvodiag");
  return *log;
}

// Tries the main identifier first; source records which one answered, and the configuration chain
// logs it as its label.
std::optional<AppGroupPaths::GroupContainer> AppGroupPaths::securityScopedGroupContainerURL() {
  for (const char* group : {kGroupIdentifier, kFallbackGroupIdentifier}) {
    if (auto url = fp::FileManager::containerURLForSecurityApplicationGroupIdentifier(group)) {
      return GroupContainer{std::move(*url), group};
    }
  }
  return std::nullopt;
}

// Prefers the container the platform reports, then the first of the guessed folders that exists,
// so the order of the list decides when several do.
fs::path AppGroupPaths::groupContainerURL() {
  adoptBridgeEnvironment();
  if (auto scoped = securityScopedGroupContainerURL()) return scoped->url;
  const fs::path library = fp::FileManager::homeDirectoryForCurrentUser() / "Library";
  const fs::path candidates[] = {
      library / "GroupContainers" / kFallbackGroupIdentifier,
      library / "Group Containers" / kGroupIdentifier,
      library / "GroupContainers" / kGroupIdentifier,
      library / "Group Containers" / kFallbackGroupIdentifier,
  };
  for (const auto& candidate : candidates) {
    if (fp::FileManager::fileExists(candidate)) return candidate;
  }
  // With none on disk the caller still gets a path, which may not exist yet.
  return candidates[1];
}

void AppGroupPaths::ensureCacheLayout() {
  // Copies of the user's files live here: the folders are the user's alone.
  (void)fp::FileManager::createDirectory(groupContainerURL() / "cache" / "hydrated", true, 0700);
  removeLegacyFileProviderLogIfPresent();
}

void AppGroupPaths::removeLegacyFileProviderLogIfPresent() {
  const fs::path legacy = groupContainerURL() / "cache" / "logs" / "fileprovider.log";
  // The result is dropped: a log that cannot be removed does not stop the cache setup.
  if (fp::FileManager::fileExists(legacy)) (void)fp::FileManager::removeItem(legacy);
}

}  // namespace tolvo::extension
