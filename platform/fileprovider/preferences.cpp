/*
 * Looks up single preference values in property list files. Both CFPreferencesCopyAppValue() and
 * UserDefaults go through read_value(), which checks the domain, finds the file with
 * preferencesFile() and reads it again on each call, with no cache. A rejected domain, an
 * unreadable dictionary and an absent key all give the same empty result.
 */
#include "platform/fileprovider/preferences.h"

#include <utility>

#include "platform/fileprovider/file_manager.h"

namespace tolvo::platform::fileprovider {
namespace {

std::optional<PropertyListValue> read_value(std::string_view domain, std::string_view key) {
  // A domain that would leave the preferences folder names no store.
  if (domain.empty() || domain.find('/') != std::string_view::npos || domain == "." ||
      domain == "..") {
    return std::nullopt;
  }
  auto dict = readPropertyListDictionary(preferencesFile(domain));
  if (!dict) return std::nullopt;
  const auto it = dict->find(key);
  if (it == dict->end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::filesystem::path preferencesFile(std::string_view domain) {
  const std::string name = std::string(domain) + ".plist";
  if (auto group = FileManager::containerURLForSecurityApplicationGroupIdentifier(domain)) {
    return *group / "Library" / "Preferences" / name;
  }
  return FileManager::homeDirectoryForCurrentUser() / "Library" / "Preferences" / name;
}

std::optional<PropertyListValue> CFPreferencesCopyAppValue(std::string_view key,
                                                           std::string_view applicationID) {
  // The argument order turns round here: read_value() takes the domain first.
  return read_value(applicationID, key);
}

std::optional<UserDefaults> UserDefaults::suite(std::string suiteName) {
  // The constructor is private, so suites are made here. A name such as "a/b" passes, but
  // read_value() then finds nothing for it.
  if (suiteName.empty() || suiteName == "NSGlobalDomain") return std::nullopt;
  return UserDefaults(std::move(suiteName));
}

std::optional<PropertyListValue> UserDefaults::object(std::string_view key) const {
  return read_value(suite_, key);
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  const auto value = object(key);
  // A value of another type counts as absent; it is not converted to text.
  if (const std::string* text = stringValue(value)) return *text;
  return std::nullopt;
}

}  // namespace tolvo::platform::fileprovider
