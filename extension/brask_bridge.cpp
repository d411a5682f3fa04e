/*
 * Turns the text a bridge function returns into a typed value or a platform error. The call
 * templates in the header log the start, refuse arguments with a NUL, run the C function and hand
 * its text to decodeEnvelope. That checks the envelope and passes a non-null "result" to a
 * callback, which picks the decodeBridgeResult overload for the wanted type and keeps the value
 * for the template. JSON decoding errors pass through unchanged; the other failures start as a
 * BraskBridgeError.
 */
#include "extension/brask_bridge.h"

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/text.h"
#include "extension/extension_logger.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

// Counted in code points, so the excerpt can take up to 1600 bytes of UTF-8.
constexpr std::size_t kRawLogCharacters = 400;

void log_bridge(std::string_view text) { TolvoExtensionLogger::log(text, "bridge"); }

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t count) {
  // A byte offset, while n counts characters: for "aéb" and a count of 2 it goes 0, 1, 3, so the
  // cut falls after both bytes of é.
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t len = common::decode_utf8(text, i, &cp, &bad);
    i += len == 0 ? 1 : len;
  }
  return text.substr(0, i);
}

// Releases the bridge's text however the decoding ends.
struct BridgeText {
  char* text;
  ~BridgeText() { tolvo_fileprovider_string_free(text); }
};

}  // namespace

fp::NSError BraskBridgeError::nsError() const {
  fp::NSError e(kDomain, static_cast<long>(kind));
  // The whole value travels along because notFound shows in neither the code nor the failure
  // reason.
  e.setBridgedValue(*this);
  // The description stays the platform's general text for the domain and
  // code; the cause travels beside it, so a caller can tell "copy object
  // failed (500)" from "File name too long".
  switch (kind) {
    case Case::failed:
      e.setLocalizedFailureReason(message);
      break;
    case Case::utf8Response:
      e.setLocalizedFailureReason("the bridge answered with a text that is not UTF-8");
      break;
    case Case::nilResponse:
      e.setLocalizedFailureReason("the bridge gave no answer");
      break;
  }
  return e;
}

fp::NSResult<ItemMetaPayload> decodeBridgeResult(const fp::JSONValue& value, std::type_identity<ItemMetaPayload>) {
  return decodeItemMetaPayload(value, "result");
}

// All or nothing: the first element that fails to decode ends the call with its error, while an
// empty array is a valid, empty answer.
fp::NSResult<std::vector<ItemMetaPayload>> decodeBridgeResult(const fp::JSONValue& value,
                                                              std::type_identity<std::vector<ItemMetaPayload>>) {
  if (value.is_null()) return std::unexpected(fp::decodingErrorValueNotFound("Array", "result"));
  if (!value.is_array()) return std::unexpected(fp::decodingErrorTypeMismatch("Array", "result", value));
  std::vector<ItemMetaPayload> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = decodeItemMetaPayload(value[i], "result[" + std::to_string(i) + "]");
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

fp::NSResult<BridgeFlags> decodeBridgeResult(const fp::JSONValue& value, std::type_identity<BridgeFlags>) {
  auto c = fp::JSONKeyedDecodingContainer::of(value, "result");
  if (!c) return std::unexpected(c.error());
  BridgeFlags out;
  for (const auto& [key, flag] : value.items()) {
    auto b = fp::decodeBoolValue(flag, c->codingPath(key));
    if (!b) return std::unexpected(b.error());
    out.emplace(key, *b);
  }
  return out;
}

fp::NSResult<BridgeUpload> decodeBridgeResult(const fp::JSONValue& value, std::type_identity<BridgeUpload>) {
  auto c = fp::JSONKeyedDecodingContainer::of(value, "result");
  if (!c) return std::unexpected(c.error());
  auto uploaded = c->decodeBool("uploaded");
  if (!uploaded) return std::unexpected(uploaded.error());
  // Absent and null stay apart: a missing item is reported as "key not found", a null one as
  // "value not found".
  const fp::JSONValue* item = c->valueIfPresent("item");
  if (item == nullptr) return std::unexpected(fp::decodingErrorKeyNotFound(c->codingPath("item")));
  if (item->is_null()) return std::unexpected(fp::decodingErrorValueNotFound("Dictionary", c->codingPath("item")));
  auto decoded = decodeItemMetaPayload(*item, c->codingPath("item"));
  if (!decoded) return std::unexpected(decoded.error());
  return BridgeUpload{std::move(*decoded)};
}

void BraskBridge::logBegin(std::string_view operation, std::string_view arguments) {
  std::string line = "bridge ";
  line.append(operation).append(" begin ").append(arguments);
  log_bridge(line);
}

std::string BraskBridge::argumentText(std::string_view operation, std::string_view arg) {
  // The configuration holds the secret key, so only its length is logged, 120 bytes as bytes=120.
  // The calls with two or three arguments build their own log text and show it in full, so a
  // secret must not go through them.
  if (operation == "set_config_json") return "bytes=" + std::to_string(arg.size());
  return "arg=" + std::string(arg);
}

fp::NSResult<void> BraskBridge::refuseEmbeddedNul(std::string_view operation,
                                                  std::initializer_list<std::string_view> args) {
  for (std::string_view arg : args) {
    if (arg.find('\0') == std::string_view::npos) continue;
    static constexpr char kMessage[] = "argument holds a NUL byte";
    log_bridge("bridge " + std::string(operation) + " failed: " + kMessage);
    return std::unexpected(BraskBridgeError{BraskBridgeError::Case::failed, kMessage}.nsError());
  }
  return {};
}

// Takes over response and frees it on return. Success means that ok was true and decodeResult ran
// without error; decodeResponse relies on this when it dereferences its optional, so no path may
// return success without a decoded result.
fp::NSResult<void> BraskBridge::decodeEnvelope(char* response, std::string_view operation,
                                               const ResultDecoder& decodeResult) {
  const std::string prefix = "bridge " + std::string(operation);
  if (response == nullptr) {
    log_bridge(prefix + " failed: nil response pointer");
    return std::unexpected(BraskBridgeError{BraskBridgeError::Case::nilResponse, {}}.nsError());
  }
  // text looks into the memory that owned frees, so whatever outlives this function, such as the
  // message, has to be a copy.
  const BridgeText owned{response};
  const std::string_view text(response);
  // Has to come before first_characters, which expects valid text.
  if (!common::is_valid_utf8(text)) {
    log_bridge(prefix + " failed: invalid UTF-8 response");
    return std::unexpected(BraskBridgeError{BraskBridgeError::Case::utf8Response, {}}.nsError());
  }

  // The envelope's fields in the order a Decodable record reads them.
  bool ok = false;
  std::optional<std::string> message;
  bool not_found = false;
  bool has_result = false;
  auto decoded = [&]() -> fp::NSResult<void> {
    auto doc = fp::parseJSON(text);
    if (!doc) return std::unexpected(doc.error());
    auto c = fp::JSONKeyedDecodingContainer::of(*doc);
    if (!c) return std::unexpected(c.error());
    auto ok_value = c->decodeBool("ok");
    if (!ok_value) return std::unexpected(ok_value.error());
    ok = *ok_value;
    // A missing or null result is no decoding error, so {"ok":false,"message":"x"} gets past this
    // step and fails below with the bridge's own "x".
    if (const fp::JSONValue* result = c->valueIfPresent("result"); result != nullptr && !result->is_null()) {
      auto r = decodeResult(*result);
      if (!r) return r;
      has_result = true;
    }
    auto m = c->decodeStringIfPresent("message");
    if (!m) return std::unexpected(m.error());
    message = std::move(*m);
    auto gone = c->decodeBoolIfPresent("not_found");
    if (!gone) return std::unexpected(gone.error());
    not_found = gone->value_or(false);
    return {};
  }();
  if (!decoded) {
    log_bridge(prefix + " decode failed: " + decoded.error().localizedDescription() + " raw=" +
               std::string(first_characters(text, kRawLogCharacters)));
    return std::unexpected(decoded.error());
  }
  // An ok without a result counts as a failure too: {"ok":true,"result":null} ends with the
  // default message unless the bridge sent one.
  if (ok && has_result) {
    log_bridge(prefix + " ok");
    return {};
  }
  const std::string failure = message.value_or(BraskBridgeError::kDefaultMessage);
  log_bridge(prefix + " failed: " + failure);
  return std::unexpected(BraskBridgeError{BraskBridgeError::Case::failed, failure, not_found}.nsError());
}

fp::NSResult<ItemMetaPayload> BraskBridge::uploadObject(std::string_view localPath, std::string_view key,
                                                        const std::optional<std::string>& progressToken) {
  // Local path first, then key; download_object takes the two the other way round. Both are plain
  // text, so the compiler can't catch a swap.
  auto r = callThreeArgs<BridgeUpload>(localPath, key, progressToken.value_or(""), "upload_object", &upload_object);
  if (!r) return std::unexpected(r.error());
  return std::move(r->item);
}

fp::NSResult<void> BraskBridge::downloadObject(std::string_view key, std::string_view localPath,
                                               const std::optional<std::string>& progressToken) {
  // The flags are decoded to check the answer's shape and then dropped: a result that isn't an
  // object of booleans fails the call even when ok is true.
  auto r = callThreeArgs<BridgeFlags>(key, localPath, progressToken.value_or(""), "download_object",
                                      &download_object);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace tolvo::extension
