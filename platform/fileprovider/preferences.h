// Preference stores: Core Foundation's CFPreferencesCopyAppValue and
// Foundation's UserDefaults suites, read-only (the extension never writes
// preferences). Every call reads the store afresh. Any thread.
//
// Where a store lives: the property list "<application or suite>.plist" in
// "Library/Preferences" of the App Group container when the platform knows a
// group of that name (app_group_containers.h), otherwise in
// "Library/Preferences" of the user's home folder, as on macOS.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/property_list.h"

namespace tolvo::platform::fileprovider {

// The value of `key` in the preferences of `applicationID`, or nothing.
[[nodiscard]] std::optional<PropertyListValue> CFPreferencesCopyAppValue(
    std::string_view key, std::string_view applicationID);

class UserDefaults {
 public:
  // UserDefaults(suiteName:): nothing for an empty name or "NSGlobalDomain",
  // which cannot name a suite.
  [[nodiscard]] static std::optional<UserDefaults> suite(std::string suiteName);

  [[nodiscard]] const std::string& suiteName() const noexcept { return suite_; }
  [[nodiscard]] std::optional<PropertyListValue> object(std::string_view key) const;
  // The value when it is a text.
  [[nodiscard]] std::optional<std::string> string(std::string_view key) const;

 private:
  explicit UserDefaults(std::string suiteName) : suite_(std::move(suiteName)) {}
  std::string suite_;
};

// The file that holds the preferences of `domain`.
[[nodiscard]] std::filesystem::path preferencesFile(std::string_view domain);

}  // namespace tolvo::platform::fileprovider
