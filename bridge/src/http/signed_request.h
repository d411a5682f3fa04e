// Sends one signed request to the configured bucket over its virtual-hosted
// HTTPS address. The host that is signed is the host the request goes to and
// the Host header that is sent; the query in the URL is the query signed.
// Requests go through one of the bridge's agents (agents.h) and are never
// retried.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/src/config/s3_config.h"
#include "bridge/src/sigv4/signer.h"
#include "common/cancel_token.h"
#include "common/http_client.h"

namespace tolvo::bridge::http {

// A response whose final status was below 400.
struct HttpResponse {
  common::HttpResponseHead head;
  std::string body;                       // text body (no sink): raw bytes, at most 10 MiB
  std::optional<std::string> body_error;  // the body could not be read whole
  bool sink_failed = false;               // ... because the sink refused it (its own text)

  [[nodiscard]] int status() const noexcept { return head.status; }
  // First value under the name, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct RequestError {
  enum class Kind { kStatus, kTransport };
  Kind kind = Kind::kTransport;
  std::uint16_t status = 0;  // status failure: 400 or above
  std::string body;          // status failure: body text, or "<body unavailable>"
  std::string message;       // transport failure: the HTTP client's description
};

template <class T>
using RequestResult = std::expected<T, RequestError>;

// Bucket, ".", domain; an explicit ":443" is left out, as the client leaves it
// out of the Host header it would send.
[[nodiscard]] std::string request_host(const config::S3Config& config);

// "https://" host path ["?" canonical query].
[[nodiscard]] std::string request_url(const config::S3Config& config, std::string_view path,
                                      const sigv4::QueryPairs& query);

// The body, when given, is sent as it is (POST and PUT always carry one,
// empty when none is given); GET, HEAD and DELETE go without one. A
// successful body goes to the sink when one is given (in pieces of at most
// 256 KiB, on the calling thread), else into text. `agent` null means the
// storage agent.
[[nodiscard]] RequestResult<HttpResponse> execute_signed_request(
    const config::S3Config& config, std::string_view method, std::string_view path, const sigv4::QueryPairs& query,
    const sigv4::HeaderMap& headers, std::optional<std::string_view> body, const common::BodySink& sink = {},
    common::HttpClient* agent = nullptr);

// Looks at the head of a successful answer (status below 400) before any of
// its body is taken; a failure ends the request there.
using HeadCheck = std::function<common::Status(const common::HttpResponseHead& head)>;

// A GET whose successful answer must pass `check` before its body goes to
// `sink`. A head the check refuses comes back as a response whose body_error
// is the check's message, with sink_failed set; nothing of its body reaches
// the sink. Status and transport failures as execute_signed_request.
[[nodiscard]] RequestResult<HttpResponse> execute_signed_get(const config::S3Config& config, std::string_view path,
                                                             const HeadCheck& check, const common::BodySink& sink);

// A PUT whose body is streamed from the reader on the calling thread; the
// payload hash and the length are those of exactly the bytes the reader will
// give. A `cancel` that fires abandons the request where it stands, also
// once the whole body is out and the answer is awaited.
[[nodiscard]] RequestResult<HttpResponse> execute_signed_request_reader(
    const config::S3Config& config, std::string_view path, const sigv4::QueryPairs& query,
    const sigv4::HeaderMap& headers, std::string_view payload_hash, std::uint64_t content_length,
    common::BodyReader reader, common::HttpClient* agent = nullptr, const common::CancelToken* cancel = nullptr);

// The callers' convention: "<action> failed (<status>): <trimmed body>" or
// "<action> failed: <client message>".
[[nodiscard]] common::Error describe_request_error(const RequestError& error, std::string_view action);

// The body as UTF-8 text (invalid sequences replaced), or the read failure.
[[nodiscard]] common::Result<std::string> response_text(const HttpResponse& response);

}  // namespace tolvo::bridge::http
