// The configuration chain, the settings derived from it, and its hand-over to
// the bridge.
#include <mutex>
#include <vector>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/text.h"
#include "extension/app_group_paths.h"
#include "extension/brask_bridge.h"
#include "extension/bridge_environment.h"
#include "extension/extension_s3_config.h"
#include "platform/fileprovider/file_manager.h"
#include "platform/fileprovider/process_info.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;
using fp::OSLogType;

void diag(OSLogType type, const std::string& text) { AppGroupPaths::diagLogger().log(type, text); }

std::string trimmed(std::string_view text) { return std::string(common::trim_unicode_whitespace(text)); }

// The path as compared for "the same folder": "." and ".." resolved, no
// trailing "/".
std::string standardized(const fs::path& path) {
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

struct Candidate {
  fs::path folder;
  std::string label;
};

// One configuration file: read, decoded, encoded again and trimmed.
std::optional<std::string> config_from_file(const Candidate& candidate, const fs::path& file) {
  auto data = fp::FileManager::contents(file);
  auto config = data ? TolvoExtensionS3Config::decode(*data)
                     : fp::NSResult<TolvoExtensionS3Config>(std::unexpected(data.error()));
  if (!config) {
    diag(OSLogType::error, "app-group file load failed suite=" + candidate.label + " path=" + file.string() +
                               " error=" + config.error().localizedDescription());
    return std::nullopt;
  }
  std::string text = trimmed(config->encoded());
  if (text.empty()) {
    diag(OSLogType::error, "app-group file loaded but normalized JSON was empty suite=" + candidate.label +
                               " path=" + file.string());
    return std::nullopt;
  }
  diag(OSLogType::standard,
       "shared config loaded from app-group file suite=" + candidate.label + " path=" + file.string());
  return text;
}

}  // namespace

std::optional<std::string> AppGroupPaths::sharedConfigJSONString() {
  std::vector<Candidate> candidates;
  if (auto scoped = securityScopedGroupContainerURL()) {
    candidates.push_back({scoped->url, scoped->source});
  } else {
    diag(OSLogType::error, "security app-group container unavailable; will try path fallback");
  }
  const fs::path fallback = groupContainerURL();
  bool known = false;
  for (const auto& c : candidates) known = known || standardized(c.folder) == standardized(fallback);
  if (!known) candidates.push_back({fallback, "path-fallback"});

  for (const auto& candidate : candidates) {
    const fs::path hidden = candidate.folder / "File Provider Storage" / ".tolvo-config.json";
    for (const fs::path& file : {hidden, candidate.folder / "config.json"}) {
      if (auto text = config_from_file(candidate, file)) return text;
    }
    diag(OSLogType::standard,
         "app-group file not readable suite=" + candidate.label + " path=" + hidden.string());
  }

  for (const char* suite : {kGroupIdentifier, kFallbackGroupIdentifier}) {
    if (auto text = rawConfigJSONString(suite)) {
      diag(OSLogType::standard, std::string("shared config loaded from CFPreferences suite=") + suite);
      return text;
    }
  }
  if (auto defaults = sharedDefaults()) {
    if (auto value = defaults->string(kConfigPreferenceKey)) {
      std::string text = trimmed(*value);
      if (!text.empty()) {
        diag(OSLogType::standard, "shared config loaded from UserDefaults suite");
        return text;
      }
    }
  }
  diag(OSLogType::error, "shared config missing from App Group preferences");
  return std::nullopt;
}

std::optional<std::string> AppGroupPaths::rawConfigJSONString(std::string_view fromSuiteName) {
  const auto value = fp::CFPreferencesCopyAppValue(kConfigPreferenceKey, fromSuiteName);
  const std::string* text = fp::stringValue(value);
  if (text == nullptr) return std::nullopt;
  std::string out = trimmed(*text);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<fp::UserDefaults> AppGroupPaths::sharedDefaults() {
  if (auto suite = fp::UserDefaults::suite(kGroupIdentifier)) return suite;
  return fp::UserDefaults::suite(kFallbackGroupIdentifier);
}

std::string AppGroupPaths::sharedDisplayName() {
  if (auto text = sharedConfigJSONString()) {
    if (auto config = TolvoExtensionS3Config::decode(*text); config && config->display_name) {
      std::string name = trimmed(*config->display_name);
      if (!name.empty()) return name;
    }
  }
  return bundleDisplayName(fp::Bundle::main());
}

std::string AppGroupPaths::bundleDisplayName(const fp::Bundle& bundle) {
  for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
    const auto value = bundle.objectForInfoDictionaryKey(key);
    if (const std::string* text = fp::stringValue(value)) {
      std::string name = trimmed(*text);
      if (!name.empty()) return name;
    }
  }
  return bundle.bundlePath().stem().string();
}

bool AppGroupPaths::isReadOnly() {
  const auto text = sharedConfigJSONString();
  return text && configurationIsReadOnly(*text);
}

void AppGroupPaths::configureBraskBridgeEnvironment() {
  static std::once_flag once;
  std::call_once(once, [] {
    adoptBridgeEnvironment();
    const fs::path group = groupContainerURL();
    const fs::path config = group / "config.json";
    (void)fp::ProcessInfo::setEnvironmentValue("TOLVO_FILEPROVIDER_GROUP_CONTAINER", group.string());
    (void)fp::ProcessInfo::setEnvironmentValue("TOLVO_FILEPROVIDER_CONFIG", config.string());
    // The configuration holds the secret key: it goes to the bridge's memory
    // only, never into the environment that child processes inherit.
    (void)fp::ProcessInfo::setEnvironmentValue("TOLVO_FILEPROVIDER_CONFIG_JSON", std::nullopt);

    if (auto text = sharedConfigJSONString()) {
      const std::string bytes = std::to_string(text->size());
      auto stored = BraskBridge::callSingleArg<BridgeFlags>(*text, "set_config_json", &set_config_json);
      if (stored) {
        diag(OSLogType::standard, "bridge config installed bytes=" + bytes);
      } else {
        diag(OSLogType::error, "bridge config install failed error=" + stored.error().localizedDescription());
      }
      diag(OSLogType::standard, "bridge config json injected bytes=" + bytes);
    } else {
      diag(OSLogType::error, "bridge config json injection failed path=" + config.string());
    }
    diag(OSLogType::standard, "bridge env set group=" + group.string() + " config=" + config.string());
  });
}

}  // namespace tolvo::extension
