// The extension's only way into the bridge library: call one C function of
// its interface with text arguments, log the call (category "bridge"), decode
// the JSON envelope into a typed value, and release the returned text exactly
// once on every path.
//
// Every call is synchronous: it blocks the calling thread until the bridge
// answers, and the caller chooses the thread. No state is kept between calls,
// so calls may run on several threads at once.
//
// Failures reach the caller as platform errors: a BraskBridgeError converted
// the way the platform converts any error value of the extension (domain
// "TolvoFileProviderExtension.BraskBridgeError", the case's number as code,
// the value kept as the error's bridged value, the bridge's message as its
// failure reason), or the JSON decoder's own Cocoa error (4864/4865)
// unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "extension/item_meta_payload.h"
#include "platform/fileprovider/json_coding.h"
#include "platform/fileprovider/ns_error.h"

namespace tolvo::extension {

struct BraskBridgeError {
  enum class Case { failed = 0, utf8Response = 1, nilResponse = 2 };

  Case kind = Case::failed;
  std::string message;  // `failed` only
  // `failed` only: the bridge said the object, item or folder does not exist
  // in the bucket ("not_found" in its answer), as opposed to a refusal or a
  // network failure. The error mapping answers NoSuchItem for it.
  bool notFound = false;

  static constexpr char kDomain[] = "TolvoFileProviderExtension.BraskBridgeError";
  static constexpr char kDefaultMessage[] = "Brask bridge call failed";

  [[nodiscard]] platform::fileprovider::NSError nsError() const;
};

// Result types of the bridge's operations.
using BridgeFlags = std::map<std::string, bool>;  // {"created":true} and the like

// upload_object's {"item":{...},"uploaded":true}: the item written.
struct BridgeUpload {
  ItemMetaPayload item;
};

[[nodiscard]] platform::fileprovider::NSResult<ItemMetaPayload> decodeBridgeResult(
    const platform::fileprovider::JSONValue& value, std::type_identity<ItemMetaPayload>);
[[nodiscard]] platform::fileprovider::NSResult<std::vector<ItemMetaPayload>> decodeBridgeResult(
    const platform::fileprovider::JSONValue& value, std::type_identity<std::vector<ItemMetaPayload>>);
[[nodiscard]] platform::fileprovider::NSResult<BridgeFlags> decodeBridgeResult(
    const platform::fileprovider::JSONValue& value, std::type_identity<BridgeFlags>);
[[nodiscard]] platform::fileprovider::NSResult<BridgeUpload> decodeBridgeResult(
    const platform::fileprovider::JSONValue& value, std::type_identity<BridgeUpload>);

class BraskBridge {
 public:
  BraskBridge() = delete;

  using SingleArgFunction = char* (*)(const char*);
  using TwoArgsFunction = char* (*)(const char*, const char*);
  using ThreeArgsFunction = char* (*)(const char*, const char*, const char*);

  // `operation` is the C function's name, used in log lines only. For
  // "set_config_json" the log shows the argument's length, never its text.
  template <class T>
  static platform::fileprovider::NSResult<T> callSingleArg(std::string_view arg, std::string_view operation,
                                                           SingleArgFunction function);
  template <class T>
  static platform::fileprovider::NSResult<T> callTwoArgs(std::string_view arg1, std::string_view arg2,
                                                         std::string_view operation, TwoArgsFunction function);
  template <class T>
  static platform::fileprovider::NSResult<T> callThreeArgs(std::string_view arg1, std::string_view arg2,
                                                           std::string_view arg3, std::string_view operation,
                                                           ThreeArgsFunction function);

  // Decodes and releases a text returned by the bridge (null: nilResponse).
  template <class T>
  static platform::fileprovider::NSResult<T> decodeResponse(char* response, std::string_view operation);

  // upload_object / download_object; an absent token is passed as "".
  // An upload answers the item it wrote.
  static platform::fileprovider::NSResult<ItemMetaPayload> uploadObject(
      std::string_view localPath, std::string_view key, const std::optional<std::string>& progressToken);
  static platform::fileprovider::NSResult<void> downloadObject(std::string_view key, std::string_view localPath,
                                                               const std::optional<std::string>& progressToken);

 private:
  using ResultDecoder = std::function<platform::fileprovider::NSResult<void>(const platform::fileprovider::JSONValue&)>;
  // The steps shared by every result type; `decodeResult` reads "result".
  static platform::fileprovider::NSResult<void> decodeEnvelope(char* response, std::string_view operation,
                                                               const ResultDecoder& decodeResult);
  static void logBegin(std::string_view operation, std::string_view arguments);
  // C texts end at the first NUL: an argument holding one would reach the
  // bridge as a shorter text, naming another item. Such a call fails
  // (BraskBridgeError.failed) before the bridge is called.
  static platform::fileprovider::NSResult<void> refuseEmbeddedNul(std::string_view operation,
                                                                  std::initializer_list<std::string_view> args);
  // Copies each argument into a NUL-terminated text that lives for the call.
  static std::string argumentText(std::string_view operation, std::string_view arg);
};

template <class T>
platform::fileprovider::NSResult<T> BraskBridge::decodeResponse(char* response, std::string_view operation) {
  std::optional<T> value;
  auto status = decodeEnvelope(response, operation,
                               [&](const platform::fileprovider::JSONValue& result) -> platform::fileprovider::NSResult<void> {
                                 auto decoded = decodeBridgeResult(result, std::type_identity<T>{});
                                 if (!decoded) return std::unexpected(decoded.error());
                                 value.emplace(std::move(*decoded));
                                 return {};
                               });
  if (!status) return std::unexpected(status.error());
  return std::move(*value);
}

template <class T>
platform::fileprovider::NSResult<T> BraskBridge::callSingleArg(std::string_view arg, std::string_view operation,
                                                               SingleArgFunction function) {
  logBegin(operation, argumentText(operation, arg));
  if (auto clean = refuseEmbeddedNul(operation, {arg}); !clean) return std::unexpected(clean.error());
  const std::string a(arg);
  return decodeResponse<T>(function(a.c_str()), operation);
}

template <class T>
platform::fileprovider::NSResult<T> BraskBridge::callTwoArgs(std::string_view arg1, std::string_view arg2,
                                                             std::string_view operation, TwoArgsFunction function) {
  std::string text = "arg1=";
  text.append(arg1).append(" arg2=").append(arg2);
  logBegin(operation, text);
  if (auto clean = refuseEmbeddedNul(operation, {arg1, arg2}); !clean) return std::unexpected(clean.error());
  const std::string a(arg1), b(arg2);
  return decodeResponse<T>(function(a.c_str(), b.c_str()), operation);
}

template <class T>
platform::fileprovider::NSResult<T> BraskBridge::callThreeArgs(std::string_view arg1, std::string_view arg2,
                                                               std::string_view arg3, std::string_view operation,
                                                               ThreeArgsFunction function) {
  std::string text = "arg1=";
  text.append(arg1).append(" arg2=").append(arg2).append(" arg3=").append(arg3);
  logBegin(operation, text);
  if (auto clean = refuseEmbeddedNul(operation, {arg1, arg2, arg3}); !clean) return std::unexpected(clean.error());
  const std::string a(arg1), b(arg2), c(arg3);
  return decodeResponse<T>(function(a.c_str(), b.c_str(), c.c_str()), operation);
}

}  // namespace tolvo::extension
