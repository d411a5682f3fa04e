// Values of property lists (preference stores, bundle information), as the
// extension reads them: it only ever asks whether a value is a text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace tolvo::platform::fileprovider {

// A date, data, array or dictionary: kept only as its type's name.
struct PropertyListOther {
  std::string type;
  friend bool operator==(const PropertyListOther&, const PropertyListOther&) = default;
};

using PropertyListValue = std::variant<std::string, bool, std::int64_t, double, PropertyListOther>;

[[nodiscard]] inline const std::string* stringValue(const std::optional<PropertyListValue>& value) {
  return value ? std::get_if<std::string>(&*value) : nullptr;
}

using PropertyListDictionary = std::map<std::string, PropertyListValue, std::less<>>;

// The top-level dictionary of an XML or binary property list file; nothing
// when the file is missing, unreadable, or holds anything else.
[[nodiscard]] std::optional<PropertyListDictionary> readPropertyListDictionary(
    const std::filesystem::path& file);

}  // namespace tolvo::platform::fileprovider
