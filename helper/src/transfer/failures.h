// What a transfer yields instead of its result, and what a failed transfer
// job reports.
//
// A worker yields Outcome<T>: its value, or the failure object that the
// result document carries under "details" (always with a text "message"),
// with the code that callers branch on. The single transfers use the plain,
// transport and status forms; the batch jobs the plain form and their own
// two-key status form.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"

namespace tolvo::helper::transfer {

struct Failure {
  common::Code code = common::Code::kInternal;
  common::Json object;  // {"message": ...} and the form's other keys
};

template <class T>
using Outcome = std::expected<T, Failure>;

// How much of a failed answer's body a failure object shows.
inline constexpr std::size_t kSinglePreviewLimit = 8192;
inline constexpr std::size_t kBatchPreviewLimit = 2048;

// {"message": message}
[[nodiscard]] Failure plain_failure(common::Code code, std::string message);
// {"message": "cancelled"}, kCancelled
[[nodiscard]] Failure cancelled_failure();
// {"connect", "message": "HTTP request failed: " + cause, "timeout"}, the cause's code
[[nodiscard]] Failure transport_failure(const common::Error& error, const common::HttpSendDetail& detail);
// The seven-key object of a response outside 200..299, coded by its status.
[[nodiscard]] Failure status_failure(const common::HttpResponseHead& head, std::string_view body_bytes);
// {"message": message, "response_body_preview": preview of the body (2048)}
[[nodiscard]] Failure batch_status_failure(common::Code code, std::string message, std::string_view body_bytes);

// What an answer outside 200..299 means: 400 kInvalidArgument, 401
// kUnauthenticated, 403 kPermissionDenied, 404 kNotFound, 408 and 504
// kDeadlineExceeded, 429 and 5xx kUnavailable, any other kFailedPrecondition
// (an unfollowed redirect too).
[[nodiscard]] common::Code status_code_meaning(int status);

// The result document of a failed job: "ok" false, "message" (the failure's
// text message or `fallback`), "details" (the failure object). A job adds
// its own keys to it.
[[nodiscard]] common::Json failure_document(const Failure& failure, std::string_view fallback);

}  // namespace tolvo::helper::transfer
