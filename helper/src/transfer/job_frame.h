// What the four transfer jobs share: their failure objects, the HTTP client
// each worker builds, the response sinks, and their form of the job frame's
// ending (result file without parent folders, done event, linger, exit).
//
// A worker yields Outcome<T>: its value, or the failure object that the
// result document carries under "details" (always with a text "message"),
// with the code that callers branch on.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel_token.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/result.h"
#include "helper/src/jobs/job_frame.h"
#include "helper/src/records/records.h"

namespace tolvo::helper::transfer {

struct Failure {
  common::Code code = common::Code::kInternal;
  common::Json object;  // {"message": ...} and the form's other keys
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline constexpr std::chrono::seconds kTransferTimeout{3600};
inline constexpr std::chrono::seconds kDeleteTimeout{30};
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

[[nodiscard]] inline bool is_success(int status) { return status >= 200 && status <= 299; }

// The HTTP client of one worker: the given total time-out per request, peers
// verified against the system's roots plus the extra CA file named by the
// environment (tests only). Failure: "build HTTP client failed: " + cause.
[[nodiscard]] Outcome<common::HttpClient> build_transfer_client(
    std::chrono::milliseconds timeout = kTransferTimeout);

// Request headers from a record's map, in the map's order. (When a request
// has a body the client drops a caller-supplied content-length itself.)
[[nodiscard]] common::HttpHeaders request_headers(const records::HeaderMap& headers);

// Keeps the first bytes of a response body (enough for a preview of `limit`
// bytes) and drops the rest as it arrives.
class PreviewSink : public common::HttpResponseHandler {
 public:
  explicit PreviewSink(std::size_t limit) : keep_(limit + 16) {}
  [[nodiscard]] common::Status on_head(const common::HttpResponseHead& head) override;
  common::Status on_body(std::span<const char> chunk) override;
  [[nodiscard]] const std::string& kept() const { return kept_; }
  [[nodiscard]] const std::optional<common::HttpResponseHead>& head() const { return head_; }

 private:
  std::size_t keep_;
  std::string kept_;
  std::optional<common::HttpResponseHead> head_;
};

// The result document of a failed job: "ok" false, "message" (the failure's
// text message or `fallback`), "details" (the failure object).
[[nodiscard]] common::Json failure_document(const Failure& failure, std::string_view fallback);

// The job frame's ending with the transfer result document: written to
// `result_path` (no parent folder is created: a missing one loses the file),
// sent with `done_event`, then the linger and the exit.
void finish_transfer_job(jobs::JobContext& context, const common::Json& document, const std::string& result_path,
                         std::string_view done_event);

// A transfer kind for the start-up hook: its runner, and as failure ending
// the result document of a plain failure with the message (`fallback` when
// none), at the record's "result_path", sent with `done_event`.
template <class Args>
[[nodiscard]] jobs::Job<Args> transfer_job(jobs::Runner<Args> run, std::string done_event, std::string fallback) {
  return {std::move(run), [done_event = std::move(done_event), fallback = std::move(fallback)](
                              const Args& args, const std::string& message) {
            return jobs::result_ending(done_event,
                                       failure_document(plain_failure(common::Code::kInternal, message), fallback),
                                       args.result_path);
          }};
}

}  // namespace tolvo::helper::transfer
