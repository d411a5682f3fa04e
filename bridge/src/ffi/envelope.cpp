/*
 * Turns operation outcomes into the heap-allocated JSON texts handed to C callers. A failure
 * becomes an envelope object before it is serialised, while ready-made result text is spliced in
 * directly. Fixed texts stand in when building or allocating fails.
 */
#include "bridge/src/ffi/envelope.h"

#include <cstdlib>
#include <cstring>

namespace tolvo::bridge::ffi {

common::Json envelope_json(const common::Result<common::Json>& outcome) {
  common::Json env = common::Json::object();
  if (outcome) {
    env["ok"] = true;
    env["result"] = *outcome;
  } else {
    env["message"] = outcome.error().message;
    // The key is left out for other failures rather than set to false, so readers must treat its
    // absence as "no".
    if (core::is_not_found(outcome.error())) env["not_found"] = true;
    env["ok"] = false;
  }
  return env;
}

char* owned_text(const char* text) noexcept {
  const std::size_t n = std::strlen(text);
  auto* out = static_cast<char*>(std::malloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, n + 1);
  return out;
}

char* json_ptr(const common::Json& envelope) noexcept {
  try {
    const std::string text = common::dump_compact(envelope);
    if (text.find('\0') != std::string::npos) return owned_text(kSerializationFallback);
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    // The fixed text needs far less memory than a large envelope, but this second allocation can
    // still give null.
    if (out == nullptr) return owned_text(kPanicEnvelope);
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
  } catch (...) {
    return owned_text(kSerializationFallback);
  }
}

char* text_envelope(const common::Result<std::string>& result_json) noexcept {
  try {
    if (!result_json) return json_ptr(envelope_json(std::unexpected(result_json.error())));
    std::string text;
    text.reserve(result_json->size() + 24);
    // The text is not parsed, so it must already be valid JSON: [] gives {"ok":true,"result":[]}.
    text.append("{\"ok\":true,\"result\":").append(*result_json).push_back('}');
    if (text.find('\0') != std::string::npos) return owned_text(kSerializationFallback);
    auto* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) return owned_text(kPanicEnvelope);
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  } catch (...) {
    return owned_text(kPanicEnvelope);
  }
}

}  // namespace tolvo::bridge::ffi
