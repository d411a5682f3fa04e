// Foundation's JSON coding as the extension meets it.
//
// Decoding follows JSONDecoder and Decodable records: a failure is a Cocoa
// error, 4864 (NSCoderReadCorruptError) for bytes that are not JSON and for a
// value of the wrong type or range, 4865 (NSCoderValueNotFoundError) for a
// missing key or a null where a value is required. The debug description
// names the key path.
//
// Writing follows JSONSerialization with sorted keys: compact, keys in
// ascending order, "/" written as "\/".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/ns_error.h"

namespace tolvo::platform::fileprovider {

using JSONValue = nlohmann::json;

// JSONDecoder's DecodingError cases as platform errors.
[[nodiscard]] NSError decodingErrorDataCorrupted(std::string debugDescription);
[[nodiscard]] NSError decodingErrorTypeMismatch(std::string_view expectedType, std::string_view codingPath,
                                                const JSONValue& found);
[[nodiscard]] NSError decodingErrorKeyNotFound(std::string_view codingPath);
[[nodiscard]] NSError decodingErrorValueNotFound(std::string_view expectedType, std::string_view codingPath);

// One whole text as JSON (top-level fragments allowed). Not JSON, or not
// UTF-8: data corrupted.
[[nodiscard]] NSResult<JSONValue> parseJSON(std::string_view data);

// One JSON object read the way a Decodable record reads its keys. Keys are
// matched exactly; other keys are ignored. The object must outlive the
// container.
class JSONKeyedDecodingContainer {
 public:
  // Fails unless the value is an object (valueNotFound for null).
  [[nodiscard]] static NSResult<JSONKeyedDecodingContainer> of(const JSONValue& value,
                                                               std::string codingPath = {});

  // Required: absent is keyNotFound, null is valueNotFound.
  [[nodiscard]] NSResult<std::string> decodeString(std::string_view key) const;
  [[nodiscard]] NSResult<bool> decodeBool(std::string_view key) const;
  // A non-negative integer up to the unsigned 64-bit maximum.
  [[nodiscard]] NSResult<std::uint64_t> decodeUInt64(std::string_view key) const;
  // An object of texts.
  [[nodiscard]] NSResult<std::map<std::string, std::string>> decodeStringMap(std::string_view key) const;

  // decodeIfPresent: absent or null gives nothing.
  [[nodiscard]] NSResult<std::optional<std::string>> decodeStringIfPresent(std::string_view key) const;
  [[nodiscard]] NSResult<std::optional<bool>> decodeBoolIfPresent(std::string_view key) const;
  [[nodiscard]] NSResult<std::optional<std::uint64_t>> decodeUInt64IfPresent(std::string_view key) const;

  // The value under `key` (possibly null), or nullptr when absent.
  [[nodiscard]] const JSONValue* valueIfPresent(std::string_view key) const;
  // The key path of `key` in this container, for nested containers.
  [[nodiscard]] std::string codingPath(std::string_view key) const;

 private:
  JSONKeyedDecodingContainer(const JSONValue& object, std::string path)
      : object_(&object), path_(std::move(path)) {}
  [[nodiscard]] NSResult<const JSONValue*> required(std::string_view key, std::string_view type) const;

  const JSONValue* object_;
  std::string path_;
};

// Text and number decoding of single values, for the record readers.
[[nodiscard]] NSResult<std::string> decodeStringValue(const JSONValue& value, std::string_view codingPath);
[[nodiscard]] NSResult<bool> decodeBoolValue(const JSONValue& value, std::string_view codingPath);
[[nodiscard]] NSResult<std::uint64_t> decodeUInt64Value(const JSONValue& value, std::string_view codingPath);

// JSONSerialization.data(withJSONObject:options: .sortedKeys). Fails with a
// Cocoa error when a text is not valid UTF-8.
[[nodiscard]] NSResult<std::string> serializeJSONSortedKeys(const JSONValue& object);

}  // namespace tolvo::platform::fileprovider
