#include "bridge/src/http/signed_request.h"

#include "common/text.h"

namespace tolvo::bridge {
namespace {

RequestResult<HttpResponse> finish(Result<HttpResponse> sent) {
  if (!sent) {
    return std::unexpected(RequestError{RequestError::Kind::kTransport, 0, {}, sent.error().message});
  }
  if (sent->status >= 400) {
    RequestError e{RequestError::Kind::kStatus, sent->status, {}, {}};
    e.body = sent->body_error ? std::string("<body unavailable>") : common::utf8_lossy(sent->body);
    return std::unexpected(std::move(e));
  }
  return std::move(*sent);
}

HttpRequest base_request(const S3Config& config, std::string_view method, std::string_view path,
                         const QueryPairs& query, const HeaderMap& headers,
                         std::string_view payload_hash) {
  HttpRequest req;
  req.method = std::string(method);
  req.host = request_host(config);
  req.url = request_url(config, path, query);
  const SigningRequest signing{method, req.host, path, &query, payload_hash, &headers};
  const SignedHeaders signed_headers =
      sign_request(signing, SigningCredentials{config.region, config.access_key, config.secret_key});
  req.headers.reserve(headers.size() + 3);
  req.headers.emplace_back("x-amz-date", signed_headers.amz_date);
  req.headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  req.headers.emplace_back("Authorization", signed_headers.authorization);
  for (const auto& [name, value] : headers) req.headers.emplace_back(name, value);
  return req;
}

}  // namespace

std::string request_host(const S3Config& config) {
  std::string_view domain = config.domain;
  constexpr std::string_view kDefaultPort = ":443";
  if (domain.size() > kDefaultPort.size() &&
      domain.substr(domain.size() - kDefaultPort.size()) == kDefaultPort) {
    domain.remove_suffix(kDefaultPort.size());
  }
  std::string host = config.bucket;
  host.append(".").append(domain);
  return host;
}

std::string request_url(const S3Config& config, std::string_view path, const QueryPairs& query) {
  std::string url = "https://" + request_host(config);
  url.append(path);
  const std::string q = canonical_query_string(query);
  if (!q.empty()) url.append("?").append(q);
  return url;
}

RequestResult<HttpResponse> execute_signed_request(const S3Config& config, std::string_view method,
                                                   std::string_view path, const QueryPairs& query,
                                                   const HeaderMap& headers,
                                                   std::optional<std::string_view> body,
                                                   BodySink* sink, HttpAgent& agent) {
  const std::string payload_hash = common::sha256_hex(body.value_or(std::string_view()));
  HttpRequest req = base_request(config, method, path, query, headers, payload_hash);
  if (method != "GET" && method != "HEAD" && method != "DELETE") req.body = body;
  req.sink = sink;
  return finish(agent.send(req));
}

RequestResult<HttpResponse> execute_signed_request_reader(
    const S3Config& config, std::string_view path, const QueryPairs& query, const HeaderMap& headers,
    std::string_view payload_hash, std::uint64_t content_length, BodyReader& reader,
    HttpAgent& agent) {
  HttpRequest req = base_request(config, "PUT", path, query, headers, payload_hash);
  req.reader = &reader;
  req.content_length = content_length;
  return finish(agent.send(req));
}

Error describe_request_error(const RequestError& error, std::string_view action) {
  if (error.kind == RequestError::Kind::kStatus) {
    return Error{Code::kUnavailable, std::string(action) + " failed (" +
                                         std::to_string(error.status) +
                                         "): " + std::string(common::trim_unicode_whitespace(error.body))};
  }
  return Error{Code::kUnavailable, std::string(action) + " failed: " + error.message};
}

Result<std::string> response_text(const HttpResponse& response) {
  if (response.body_error) return general(Code::kDataLoss, *response.body_error);
  return common::utf8_lossy(response.body);
}

}  // namespace tolvo::bridge
