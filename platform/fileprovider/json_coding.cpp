/*
 * Parses JSON text into a JSONValue tree, reads typed values out of it and writes a tree back as
 * text. JSONKeyedDecodingContainer looks a key up, separates missing and null values, and passes
 * the rest to the decode functions for single values, which check the type. Each step carries a
 * coding path such as "item.size", used only to say in the error where decoding stopped. Failures
 * are returned as errors in the Cocoa domain, and callers pass the first one on unchanged.
 */
#include "platform/fileprovider/json_coding.h"

#include <utility>

namespace tolvo::platform::fileprovider {
namespace {

// NSPropertyListWriteInvalidError: what JSONSerialization reports for a value
// it cannot write.
constexpr long kWriteInvalidError = 3852;

// The wording for type mismatch messages; the default case covers the signed, unsigned and
// floating-point kinds, which are told apart in the tree but not in the text.
const char* type_name(const JSONValue& v) {
  switch (v.type()) {
    case JSONValue::value_t::null:
      return "null";
    case JSONValue::value_t::boolean:
      return "bool";
    case JSONValue::value_t::string:
      return "a string";
    case JSONValue::value_t::array:
      return "an array";
    case JSONValue::value_t::object:
      return "a dictionary";
    default:
      return "a number";
  }
}

// An empty path stands for the root value, which has no key to quote.
std::string path_text(std::string_view path) { return path.empty() ? std::string("the top level") : "\"" + std::string(path) + "\""; }

}  // namespace

NSError decodingErrorDataCorrupted(std::string debugDescription) {
  NSError e(NSCocoaErrorDomain, NSCoderReadCorruptError);
  e.setDebugDescription(std::move(debugDescription));
  return e;
}

NSError decodingErrorTypeMismatch(std::string_view expectedType, std::string_view codingPath,
                                  const JSONValue& found) {
  NSError e(NSCocoaErrorDomain, NSCoderReadCorruptError);
  e.setDebugDescription("Expected to decode " + std::string(expectedType) + " at " + path_text(codingPath) +
                        " but found " + type_name(found) + " instead.");
  return e;
}

// Shares its code with decodingErrorValueNotFound, so only the description tells an absent key
// from one that holds null.
NSError decodingErrorKeyNotFound(std::string_view codingPath) {
  NSError e(NSCocoaErrorDomain, NSCoderValueNotFoundError);
  e.setDebugDescription("No value associated with key " + path_text(codingPath) + ".");
  return e;
}

NSError decodingErrorValueNotFound(std::string_view expectedType, std::string_view codingPath) {
  NSError e(NSCocoaErrorDomain, NSCoderValueNotFoundError);
  e.setDebugDescription("Expected " + std::string(expectedType) + " value at " + path_text(codingPath) +
                        " but found null instead.");
  return e;
}

NSResult<JSONValue> parseJSON(std::string_view data) {
  // The last argument turns exceptions off: bad input yields a discarded value, which must be
  // caught here before anyone reads it.
  JSONValue value = JSONValue::parse(data.begin(), data.end(), nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected(decodingErrorDataCorrupted("The given data was not valid JSON."));
  }
  return value;
}

NSResult<std::string> decodeStringValue(const JSONValue& value, std::string_view codingPath) {
  // Null is tested before the type, otherwise it would be reported as a mismatch instead of a
  // missing value. The other decoders keep the same order.
  if (value.is_null()) return std::unexpected(decodingErrorValueNotFound("String", codingPath));
  if (!value.is_string()) return std::unexpected(decodingErrorTypeMismatch("String", codingPath, value));
  return value.get<std::string>();
}

NSResult<bool> decodeBoolValue(const JSONValue& value, std::string_view codingPath) {
  if (value.is_null()) return std::unexpected(decodingErrorValueNotFound("Bool", codingPath));
  if (!value.is_boolean()) return std::unexpected(decodingErrorTypeMismatch("Bool", codingPath, value));
  return value.get<bool>();
}

NSResult<std::uint64_t> decodeUInt64Value(const JSONValue& value, std::string_view codingPath) {
  if (value.is_null()) return std::unexpected(decodingErrorValueNotFound("UInt64", codingPath));
  // The parser stores integers without a minus sign as unsigned when they fit in 64 bits, so this
  // one test accepts 0 to 18446744073709551615.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number()) {
    // Reached by -1, by 1.5 and also by 1.0, which the parser keeps as floating point. The message
    // quotes the number as it is written back.
    return std::unexpected(decodingErrorDataCorrupted("Parsed JSON number <" + value.dump() + "> at " +
                                                      path_text(codingPath) + " does not fit in UInt64."));
  }
  return std::unexpected(decodingErrorTypeMismatch("UInt64", codingPath, value));
}

NSResult<JSONKeyedDecodingContainer> JSONKeyedDecodingContainer::of(const JSONValue& value,
                                                                    std::string codingPath) {
  if (value.is_null()) return std::unexpected(decodingErrorValueNotFound("Dictionary", codingPath));
  if (!value.is_object()) return std::unexpected(decodingErrorTypeMismatch("Dictionary", codingPath, value));
  return JSONKeyedDecodingContainer(value, std::move(codingPath));
}

// The pointer leads into the object itself, so it is good only while that object lives unchanged.
// A key holding null is present and gives a pointer to the null value, not nullptr.
const JSONValue* JSONKeyedDecodingContainer::valueIfPresent(std::string_view key) const {
  const auto it = object_->find(std::string(key));
  return it == object_->end() ? nullptr : &*it;
}

// Joins the names with dots: key "size" under "item" gives "item.size", and at the root just
// "size".
std::string JSONKeyedDecodingContainer::codingPath(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// The first step of the decoders that insist on a value. The type name serves only the error text;
// the type itself is checked afterwards by the caller.
NSResult<const JSONValue*> JSONKeyedDecodingContainer::required(std::string_view key,
                                                                std::string_view type) const {
  const JSONValue* v = valueIfPresent(key);
  if (v == nullptr) return std::unexpected(decodingErrorKeyNotFound(codingPath(key)));
  if (v->is_null()) return std::unexpected(decodingErrorValueNotFound(type, codingPath(key)));
  return v;
}

NSResult<std::string> JSONKeyedDecodingContainer::decodeString(std::string_view key) const {
  auto v = required(key, "String");
  if (!v) return std::unexpected(v.error());
  // The first star opens the result, the second follows the pointer it holds.
  return decodeStringValue(**v, codingPath(key));
}

NSResult<bool> JSONKeyedDecodingContainer::decodeBool(std::string_view key) const {
  auto v = required(key, "Bool");
  if (!v) return std::unexpected(v.error());
  return decodeBoolValue(**v, codingPath(key));
}

NSResult<std::uint64_t> JSONKeyedDecodingContainer::decodeUInt64(std::string_view key) const {
  auto v = required(key, "UInt64");
  if (!v) return std::unexpected(v.error());
  return decodeUInt64Value(**v, codingPath(key));
}

// All or nothing: for {"tags":{"a":"x","b":1}} the entry b fails the whole call with a mismatch at
// "tags.b", and the entries read so far are dropped. A null entry fails it too.
NSResult<std::map<std::string, std::string>> JSONKeyedDecodingContainer::decodeStringMap(
    std::string_view key) const {
  auto v = required(key, "Dictionary");
  if (!v) return std::unexpected(v.error());
  auto inner = of(**v, codingPath(key));
  if (!inner) return std::unexpected(inner.error());
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : (*v)->items()) {
    auto text = decodeStringValue(value, inner->codingPath(name));
    if (!text) return std::unexpected(text.error());
    out.emplace(name, std::move(*text));
  }
  return out;
}

// An absent key and a null both succeed with an empty optional, while a value of the wrong type is
// still an error. Callers therefore check the result first and the optional inside it second. The
// Bool and UInt64 versions follow the same rule.
NSResult<std::optional<std::string>> JSONKeyedDecodingContainer::decodeStringIfPresent(
    std::string_view key) const {
  const JSONValue* v = valueIfPresent(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  auto text = decodeStringValue(*v, codingPath(key));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

NSResult<std::optional<bool>> JSONKeyedDecodingContainer::decodeBoolIfPresent(std::string_view key) const {
  const JSONValue* v = valueIfPresent(key);
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  auto b = decodeBoolValue(*v, codingPath(key));
  if (!b) return std::unexpected(b.error());
  return std::optional<bool>(*b);
}

NSResult<std::optional<std::uint64_t>> JSONKeyedDecodingContainer::decodeUInt64IfPresent(
    std::string_view key) const {
  const JSONValue* v = valueIfPresent(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  auto n = decodeUInt64Value(*v, codingPath(key));
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

// Nothing here sorts: members are written in the order in which JSONValue stores them, so the key
// order depends on that type.
NSResult<std::string> serializeJSONSortedKeys(const JSONValue& object) {
  std::string text;
  try {
    // dump() throws when a string is not valid UTF-8; the exception becomes an error here, so
    // callers only have to check the result.
    text = object.dump();
  } catch (const JSONValue::exception&) {
    NSError e(NSCocoaErrorDomain, kWriteInvalidError);
    e.setDebugDescription("Invalid string in JSON write");
    return std::unexpected(e);
  }
  // "/" appears only inside strings in JSON text.
  std::string out;
  // Room for the text without escapes; each slash adds one character, and the string grows if
  // needed.
  out.reserve(text.size());
  for (char c : text) {
    // "a/b" is written as "a\/b", which JSON parsers read back as the same string. A backslash
    // already in the text was doubled by dump(), so the one added here always belongs to the
    // slash.
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tolvo::platform::fileprovider
