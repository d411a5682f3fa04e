// Sends one signed request to the configured bucket over its virtual-hosted
// HTTPS address. The host that is signed is the host the request goes to and
// the Host header that is sent; the query in the URL is the query signed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/src/config/s3_config.h"
#include "bridge/src/http/http_agent.h"
#include "bridge/src/sigv4/signer.h"

namespace tolvo::bridge {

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
[[nodiscard]] std::string request_host(const S3Config& config);

// "https://" host path ["?" canonical query].
[[nodiscard]] std::string request_url(const S3Config& config, std::string_view path,
                                      const QueryPairs& query);

// The body, when given, is sent as it is; GET, HEAD and DELETE go without one.
// A successful body goes to the sink when one is given, else into text.
[[nodiscard]] RequestResult<HttpResponse> execute_signed_request(
    const S3Config& config, std::string_view method, std::string_view path,
    const QueryPairs& query, const HeaderMap& headers, std::optional<std::string_view> body,
    BodySink* sink = nullptr, HttpAgent& agent = s3_http_agent());

// A PUT whose body is streamed from the reader; the payload hash and the
// length are those of exactly the bytes the reader will give.
[[nodiscard]] RequestResult<HttpResponse> execute_signed_request_reader(
    const S3Config& config, std::string_view path, const QueryPairs& query,
    const HeaderMap& headers, std::string_view payload_hash, std::uint64_t content_length,
    BodyReader& reader, HttpAgent& agent = s3_http_agent());

// The callers' convention: "<action> failed (<status>): <trimmed body>" or
// "<action> failed: <client message>".
[[nodiscard]] Error describe_request_error(const RequestError& error, std::string_view action);

// The body as UTF-8 text (invalid sequences replaced), or the read failure.
[[nodiscard]] Result<std::string> response_text(const HttpResponse& response);

}  // namespace tolvo::bridge
