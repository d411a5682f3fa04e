// The answer of every export: one compact JSON object with sorted keys, handed
// to the caller as a heap text that only tolvo_fileprovider_string_free may
// release. Internal faults never cross the C boundary.
#pragma once

#include <string>
#include <utility>

#include "bridge/src/core/bridge_error.h"
#include "common/json.h"

namespace tolvo::bridge::ffi {

inline constexpr char kPanicEnvelope[] = "{\"message\":\"panic\",\"ok\":false}";
inline constexpr char kSerializationFallback[] =
    "{\"ok\":false,\"message\":\"JSON serialization failure\"}";

// {"ok":true,"result":V} or {"message":T,"ok":false}; a failure of the
// not-found kind also carries "not_found":true.
[[nodiscard]] common::Json envelope_json(const common::Result<common::Json>& outcome);

// Serialises the envelope and copies it into a caller-owned buffer; never null
// (falls back to fixed texts when serialisation or allocation fails).
[[nodiscard]] char* json_ptr(const common::Json& envelope) noexcept;

// Copies a fixed text into a caller-owned buffer.
[[nodiscard]] char* owned_text(const char* text) noexcept;

// Runs the operation behind the fault barrier and returns the envelope text.
template <class Op>
[[nodiscard]] char* wrap_json_result(Op&& op) noexcept {
  try {
    common::Result<common::Json> outcome = std::forward<Op>(op)();
    return json_ptr(envelope_json(outcome));
  } catch (...) {
    return owned_text(kPanicEnvelope);
  }
}

// For operations that write their result as JSON text themselves (listings):
// the text is placed into the envelope as it is.
[[nodiscard]] char* text_envelope(const common::Result<std::string>& result_json) noexcept;

template <class Op>
[[nodiscard]] char* wrap_text_result(Op&& op) noexcept {
  try {
    return text_envelope(std::forward<Op>(op)());
  } catch (...) {
    return owned_text(kPanicEnvelope);
  }
}

}  // namespace tolvo::bridge::ffi
