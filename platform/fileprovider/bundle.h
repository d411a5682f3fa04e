// Bundle: a program's folder and its information property list.
//
// The main bundle follows Foundation's rule: for a program inside
// "X/Contents/MacOS" it is X (an app extension's ".appex" folder), otherwise
// the folder that holds the program. Its information is "Contents/Info.plist"
// of that folder, else "Info.plist" in it, else empty.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fileprovider/property_list.h"

namespace tolvo::platform::fileprovider {

class Bundle {
 public:
  // Read once, on first use; any thread.
  [[nodiscard]] static const Bundle& main();
  // The bundle at `bundlePath`, its information read now.
  [[nodiscard]] static Bundle atPath(std::filesystem::path bundlePath);

  [[nodiscard]] const std::filesystem::path& bundlePath() const noexcept { return path_; }
  // object(forInfoDictionaryKey:)
  [[nodiscard]] std::optional<PropertyListValue> objectForInfoDictionaryKey(std::string_view key) const;

 private:
  Bundle(std::filesystem::path path, PropertyListDictionary info)
      : path_(std::move(path)), info_(std::move(info)) {}
  std::filesystem::path path_;
  PropertyListDictionary info_;
};

}  // namespace tolvo::platform::fileprovider
