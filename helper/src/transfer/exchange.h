// One request and its answer as a transfer worker makes them: the worker's
// HTTP client, the caller's headers as the request carries them, what counts
// as a success, and a sink that keeps only the start of an answer's body.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "common/http_client.h"
#include "helper/src/records/records.h"
#include "helper/src/transfer/failures.h"

namespace tolvo::helper::transfer {

inline constexpr std::chrono::seconds kTransferTimeout{3600};
inline constexpr std::chrono::seconds kDeleteTimeout{30};

// The HTTP client of one worker: the given total time-out per request, peers
// verified against the system's roots plus the extra CA file named by the
// environment (tests only). Failure: "build HTTP client failed: " + cause.
[[nodiscard]] Outcome<common::HttpClient> build_transfer_client(std::chrono::milliseconds timeout = kTransferTimeout);

// Request headers from a record's map, in the map's order. (When a request
// has a body the client drops a caller-supplied content-length itself.)
[[nodiscard]] common::HttpHeaders request_headers(const records::HeaderMap& headers);

[[nodiscard]] inline bool is_success(int status) { return status >= 200 && status <= 299; }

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

}  // namespace tolvo::helper::transfer
