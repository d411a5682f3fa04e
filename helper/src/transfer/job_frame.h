// What the four transfer jobs share: their failure objects, the HTTP client
// each worker builds, the response sinks, and the common ending (result file,
// done event, final wait, exit).
//
// A worker yields Outcome<T>: its value, or the failure object that the
// result document carries under "details" (always with a text "message").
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
#include "helper/src/records/records.h"
#include "platform/shell/app_handle.h"

namespace tolvo::helper::transfer {

struct Failure {
  common::Json object;  // {"message": ...} and the form's other keys
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline constexpr std::chrono::seconds kTransferTimeout{3600};
inline constexpr std::chrono::seconds kDeleteTimeout{30};
inline constexpr std::size_t kSinglePreviewLimit = 8192;
inline constexpr std::size_t kBatchPreviewLimit = 2048;

// {"message": message}
[[nodiscard]] Failure plain_failure(std::string message);
// {"message": "cancelled"}
[[nodiscard]] Failure cancelled_failure();
// {"connect", "message": "HTTP request failed: " + cause, "timeout"}
[[nodiscard]] Failure transport_failure(const common::Error& error, const common::HttpSendDetail& detail);
// The seven-key object of a response outside 200..299.
[[nodiscard]] Failure status_failure(const common::HttpResponseHead& head, std::string_view body_bytes);
// {"message": message, "response_body_preview": preview of the body (2048)}
[[nodiscard]] Failure batch_status_failure(std::string message, std::string_view body_bytes);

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
  common::Status on_head(const common::HttpResponseHead& head) override;
  common::Status on_body(std::span<const char> chunk) override;
  [[nodiscard]] const std::string& kept() const { return kept_; }
  [[nodiscard]] const std::optional<common::HttpResponseHead>& head() const { return head_; }

 private:
  std::size_t keep_;
  std::string kept_;
  std::optional<common::HttpResponseHead> head_;
};

// Counters a batch job reports in every "copy:progress" event.
struct CopyProgress {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::string current_file;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string_view method;  // "upload", "download", "server" or "stream"
  std::uint64_t server_side_copies = 0;
};
void emit_copy_progress(platform::shell::AppHandle& app, const CopyProgress& progress);

// The result document of a failed job: "ok" false, "message" (the failure's
// text message or `fallback`), "details" (the failure object).
[[nodiscard]] common::Json failure_document(const Failure& failure, std::string_view fallback);

// Writes the document to `result_path` (sibling temporary file + rename; a
// failure is ignored), sends `done_event` with it to every window, waits 600 ms
// when "ok" is true and 3000 ms otherwise, and ends the process with code 0.
void finish_transfer_job(platform::shell::AppHandle& app, const common::Json& document,
                         const std::string& result_path, std::string_view done_event);

// Runs `body`, which does the job's work and returns its result document, then
// finishes the job with that document. Nothing escapes: an exception becomes
// a failure document with the job's fallback message.
void run_to_completion(platform::shell::AppHandle& app, const std::string& result_path,
                       std::string_view done_event, std::string_view fallback,
                       const std::function<common::Json()>& body) noexcept;

// The wait before a job's first event, so the page's listeners exist.
void wait_for_page(platform::shell::AppHandle& app);

// Sends an event; whatever the shell does with it, the job goes on.
void emit_quietly(platform::shell::AppHandle& app, std::string_view event, const common::Json& payload);

}  // namespace tolvo::helper::transfer
