// The configuration chain, the settings derived from it, and its hand-over to
// the bridge.
#include <mutex>
#include <vector>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/file_stamp.h"
#include "common/text.h"
#include "extension/app_group_paths.h"
#include "extension/brask_bridge.h"
#include "extension/bridge_environment.h"
#include "extension/extension_s3_config.h"
#include "platform/fileprovider/file_manager.h"
#include "platform/fileprovider/preferences.h"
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
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The containers to search, in order; `scoped` tells whether the platform
// knew a group.
struct Candidates {
  std::vector<Candidate> list;
  bool scoped = false;
};

Candidates candidate_containers() {
  Candidates out;
  if (auto scoped = AppGroupPaths::securityScopedGroupContainerURL()) {
    out.list.push_back({scoped->url, scoped->source});
    out.scoped = true;
  }
  const fs::path fallback = AppGroupPaths::groupContainerURL();
  bool known = false;
  for (const auto& c : out.list) known = known || standardized(c.folder) == standardized(fallback);
  if (!known) out.list.push_back({fallback, "path-fallback"});
  return out;
}

fs::path hidden_config_file(const Candidate& candidate) {
  return candidate.folder / "File Provider Storage" / ".tolvo-config.json";
}

// Every file the chain may read, in the order it reads them.
std::vector<fs::path> chain_files(const Candidates& candidates) {
  std::vector<fs::path> files;
  for (const auto& c : candidates.list) {
    files.push_back(hidden_config_file(c));
    files.push_back(c.folder / "config.json");
  }
  // UserDefaults reads the group's suite, the same file as its preferences.
  for (const char* suite : {AppGroupPaths::kGroupIdentifier, AppGroupPaths::kFallbackGroupIdentifier}) {
    files.push_back(fp::preferencesFile(suite));
  }
  return files;
}

// The chain's last answer with what its files looked like beforehand.
// Display names and the read-only switch are asked for each item the system
// shows; while none of the files changed, the answer is the same.
struct ChainMemo {
  std::mutex mu;
  std::vector<Candidate> candidates;
  std::vector<fs::path> files;
  std::vector<common::FileStamp> stamps;
  std::optional<std::string> answer;
  bool valid = false;
};

ChainMemo& chain_memo() {
  static auto* memo = new ChainMemo();  // never destroyed: item getters may run while the process exits
  return *memo;
}

// One configuration file: read, decoded, encoded again and trimmed. A file
// that is there but cannot be read sets `unreadable`.
std::optional<std::string> config_from_file(const Candidate& candidate, const fs::path& file, bool& unreadable) {
  auto data = fp::FileManager::contents(file);
  if (!data && common::stamp_file(file).error == 0) unreadable = true;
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

// The whole chain, read afresh and logged.
std::optional<std::string> read_config_chain(const Candidates& candidates, bool& unreadable) {
  if (!candidates.scoped) diag(OSLogType::error, "security app-group container unavailable; will try path fallback");
  for (const auto& candidate : candidates.list) {
    const fs::path hidden = hidden_config_file(candidate);
    for (const fs::path& file : {hidden, candidate.folder / "config.json"}) {
      if (auto text = config_from_file(candidate, file, unreadable)) return text;
    }
    diag(OSLogType::standard,
         "app-group file not readable suite=" + candidate.label + " path=" + hidden.string());
  }

  for (const char* suite : {AppGroupPaths::kGroupIdentifier, AppGroupPaths::kFallbackGroupIdentifier}) {
    if (auto text = AppGroupPaths::rawConfigJSONString(suite)) {
      diag(OSLogType::standard, std::string("shared config loaded from CFPreferences suite=") + suite);
      return text;
    }
  }
  if (auto defaults = AppGroupPaths::sharedDefaults()) {
    if (auto value = defaults->string(AppGroupPaths::kConfigPreferenceKey)) {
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

}  // namespace

std::optional<std::string> AppGroupPaths::sharedConfigJSONString() {
  // The files are stamped before they are read: a change made while reading
  // leaves a stamp that no longer matches, so the next call reads again.
  const Candidates candidates = candidate_containers();
  std::vector<fs::path> files = chain_files(candidates);
  std::vector<common::FileStamp> stamps;
  stamps.reserve(files.size());
  for (const auto& f : files) stamps.push_back(common::stamp_file(f));

  ChainMemo& memo = chain_memo();
  {
    std::lock_guard<std::mutex> lock(memo.mu);
    if (memo.valid && memo.candidates == candidates.list && memo.files == files) {
      bool current = true;
      for (std::size_t i = 0; current && i < stamps.size(); ++i)
        current = common::still_current(memo.stamps[i], stamps[i]);
      if (current) return memo.answer;
    }
  }
  bool unreadable = false;
  std::optional<std::string> answer = read_config_chain(candidates, unreadable);
  std::lock_guard<std::mutex> lock(memo.mu);
  // Mended permissions change no stamp: an unreadable file is read again.
  memo.valid = !unreadable;
  memo.candidates = candidates.list;
  memo.files = std::move(files);
  memo.stamps = std::move(stamps);
  memo.answer = answer;
  return answer;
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
