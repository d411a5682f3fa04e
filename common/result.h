// One result type for the whole project: a value or one Error with the
// system's own message text. Callers branch on Code, never on the text.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tolvo::common {

enum class Code {
  kInvalidArgument,
  kNotFound,
  kPermissionDenied,
  kUnauthenticated,
  kUnavailable,
  kFailedPrecondition,
  kCancelled,
  kDeadlineExceeded,
  kDataLoss,
  kInternal,
};

struct Error {
  Code code = Code::kInternal;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(Code code, std::string message) {
  return std::unexpected<Error>(Error{code, std::move(message)});
}

// Prefixes an error's message ("read args: " + cause) keeping its code.
[[nodiscard]] inline Error with_prefix(Error e, std::string_view prefix) {
  e.message.insert(0, prefix);
  return e;
}

// Canonical name of a code, for logs and test output.
const char* code_name(Code code) noexcept;

}  // namespace tolvo::common
