// The product's App Group as the extension sees it: the container folder, the
// storage configuration that the host application writes there (a file in
// the container or a preference of the group's suite), the two settings only
// the extension reads (the root's display name and the read-only switch),
// the cache folders, the shared log file of the plug-in, and the hand-over of
// all of it to the bridge library when the extension starts.
//
// A changed configuration is seen at the next call (the bridge keeps the one
// handed over at start until the process ends): every call looks at its
// sources again, but reads them only when one of their files changed (see
// sharedConfigJSONString). No call reports an error; what is
// missing or unreadable is logged to the unified log ("tolvodiag") and passed
// over. Any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/bundle.h"
#include "platform/fileprovider/preferences.h"
#include "platform/fileprovider/unified_log.h"

namespace tolvo::extension {

class AppGroupPaths {
 public:
  AppGroupPaths() = delete;

  static constexpr char kGroupIdentifier[] = "QM7ZX2RLT4.group.com.tolvo.fileprovider";
  static constexpr char kFallbackGroupIdentifier[] = "com.tolvo.fileprovider";
  static constexpr char kConfigPreferenceKey[] = "tolvo_fileprovider_config_json";

  // The shared log file: "TOLVO_PLUGIN_LOG_PATH" (trimmed, relative to the
  // current folder) when set and not blank, otherwise the home folder's
  // "Library/Logs/fm_tolvo_plugin.log". Evaluated on every call.
  [[nodiscard]] static std::filesystem::path pluginLogURL();
  // Unified log only, category "tolvodiag".
  [[nodiscard]] static const platform::fileprovider::OSLog& diagLogger();

  struct GroupContainer {
    std::filesystem::path url;
    std::string source;  // the group identifier the platform knew
  };
  // The platform's container for the first App Group it knows, or nothing.
  [[nodiscard]] static std::optional<GroupContainer> securityScopedGroupContainerURL();
  // That container, else the first existing candidate folder under the home
  // folder's "Library", else "Library/Group Containers/<group>" (not created).
  [[nodiscard]] static std::filesystem::path groupContainerURL();

  // "cache/hydrated" in the container, then the obsolete log file removed.
  static void ensureCacheLayout();
  static void removeLegacyFileProviderLogIfPresent();

  // The configuration JSON text, or nothing. Holds the secret key: it is
  // never written to a log. Each call stats the files of the chain (both
  // files of each candidate container, the two preference files); while
  // each is the same file (device, inode) with the same modification time
  // and size, the last answer is given without reading or logging again.
  // A file written in the last few seconds is read every time (see
  // common/file_stamp.h), and so is the chain after a file that was there
  // could not be read.
  [[nodiscard]] static std::optional<std::string> sharedConfigJSONString();
  // The trimmed, non-empty text under the configuration key of an
  // application domain's preferences.
  [[nodiscard]] static std::optional<std::string> rawConfigJSONString(std::string_view fromSuiteName);
  [[nodiscard]] static std::optional<platform::fileprovider::UserDefaults> sharedDefaults();

  // The root item's name: the configuration's "display_name", else the
  // main bundle's name.
  [[nodiscard]] static std::string sharedDisplayName();
  [[nodiscard]] static std::string bundleDisplayName(const platform::fileprovider::Bundle& bundle);
  // See configurationIsReadOnly(); false without a configuration.
  [[nodiscard]] static bool isReadOnly();

  // Hands the container, its "config.json" path and the configuration to the
  // bridge: environment variables and set_config_json. Runs once per process:
  // later calls (further extension objects) change nothing, so the
  // environment is never written while bridge calls read it. The
  // configuration reaches the bridge's memory only; it is never put into the
  // environment, which child processes would inherit, and a
  // "TOLVO_FILEPROVIDER_CONFIG_JSON" found there is removed.
  static void configureBraskBridgeEnvironment();
};

}  // namespace tolvo::extension
