/*
 * Sets up a transfer's HTTP client and headers, and keeps the head and first bytes of an answer.
 */
#include "helper/src/transfer/exchange.h"

#include <algorithm>
#include <utility>

namespace tolvo::helper::transfer {

Outcome<common::HttpClient> build_transfer_client(std::chrono::milliseconds timeout) {
  auto client =
      common::HttpClient::create({.total_timeout = timeout, .extra_ca_file = common::extra_ca_file_from_env()});
  if (!client) {
    return std::unexpected(plain_failure(client.error().code, "build HTTP client failed: " + client.error().message));
  }
  return std::move(*client);
}

common::HttpHeaders request_headers(const records::HeaderMap& headers) {
  return common::HttpHeaders(headers.begin(), headers.end());
}

common::Status PreviewSink::on_head(const common::HttpResponseHead& head) {
  head_ = head;
  return {};
}

common::Status PreviewSink::on_body(std::span<const char> chunk) {
  // A limit of 100 gives room for 116 bytes: with 110 held, a 50-byte chunk adds 6. Later chunks
  // are dropped but still return success, so the exchange continues.
  if (kept_.size() < keep_) kept_.append(chunk.data(), std::min(chunk.size(), keep_ - kept_.size()));
  return {};
}

}  // namespace tolvo::helper::transfer
