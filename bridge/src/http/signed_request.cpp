/*
 * Builds signed storage requests, sends them and sorts what comes back. Each execute function goes
 * through signed_request, which derives URL, signature and headers from the same inputs, and then
 * through send, which blocks until the exchange is over. While the answer arrives, CheckedBody can
 * refuse it on its head alone, before the body is taken. Callers get a response, whose body may be
 * incomplete, or a RequestError that the helpers at the end turn into text.
 */
#include "bridge/src/http/signed_request.h"

#include "bridge/src/http/agents.h"
#include "common/text.h"

namespace tolvo::bridge::http {
namespace {

common::HttpRequest signed_request(const config::S3Config& config, std::string_view method, std::string_view path,
                                   const sigv4::QueryPairs& query, const sigv4::HeaderMap& headers,
                                   std::string_view payload_hash) {
  common::HttpRequest req;
  req.method = std::string(method);
  const std::string host = request_host(config);
  req.url = request_url(config, path, query);
  // Holds views and pointers to the arguments, so they must outlive the signing call. The values
  // signed here are the ones sent below; changing a header, the host or the hash in between would
  // invalidate the signature.
  const sigv4::SigningRequest signing{method, host, path, &query, payload_hash, &headers};
  const sigv4::SignedHeaders signed_headers =
      sigv4::sign_request(signing, sigv4::SigningCredentials{config.region, config.access_key, config.secret_key});
  req.headers.reserve(headers.size() + 4);
  req.headers.emplace_back("Host", host);
  req.headers.emplace_back("x-amz-date", signed_headers.amz_date);
  req.headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  req.headers.emplace_back("Authorization", signed_headers.authorization);
  for (const auto& [name, value] : headers) req.headers.emplace_back(name, value);
  // Read for each request, so a changed variable takes effect on the next one.
  req.proxy = proxy_settings_from_environment();
  return req;
}

// The answer's body, once its head has passed the caller's check.
class CheckedBody : public common::ResponseBody {
 public:
  CheckedBody(std::size_t text_limit, common::BodySink sink, const HeadCheck* check)
      : ResponseBody(text_limit, std::move(sink)), check_(check) {}

  // The base class sees the head first, so its own failure wins and the head is recorded before
  // the check runs.
  [[nodiscard]] common::Status on_head(const common::HttpResponseHead& head) override {
    if (auto st = ResponseBody::on_head(head); !st) return st;
    // Error answers skip the check, so a 404 is reported as a status failure with its body and not
    // as a refusal.
    if (check_ == nullptr || !*check_ || head.status >= 400) return {};
    auto st = (*check_)(head);
    if (!st) refused_ = st.error();
    return st;
  }
  [[nodiscard]] const std::optional<common::Error>& refused() const { return refused_; }

 private:
  const HeadCheck* check_;
  std::optional<common::Error> refused_;
};

// Sends on the agent and sorts the outcome: a transport failure (no usable
// answer, or the body source failed), a status failure, or the response,
// whose body may still have failed to arrive whole.
RequestResult<HttpResponse> send(common::HttpClient* agent, const common::HttpRequest& req,
                                 const common::BodySink& sink, const bool* source_failed,
                                 const common::CancelToken* cancel = nullptr, const HeadCheck* check = nullptr) {
  auto transport = [](std::string message) {
    return std::unexpected(RequestError{RequestError::Kind::kTransport, 0, {}, std::move(message)});
  };
  // Null selects the storage agent. If that agent could not be built, the reason is reported as a
  // transport failure, since nothing was sent.
  if (agent == nullptr) {
    auto storage = s3_http_agent();
    if (!storage) return transport(storage.error().message);
    agent = *storage;
  }
  CheckedBody body(kMaxTextBody, sink, check);
  common::HttpSendDetail detail;
  auto sent = agent->send(req, body, cancel, &detail);
  // A refusal is not a transport failure: the head did arrive. It comes back as a response with no
  // text and the check's message as body error, so the caller can still read status and headers.
  if (!sent && body.refused() && body.head()) {
    return HttpResponse{*body.head(), {}, body.refused()->message, true};
  }
  // A failed body source outranks any answer, because the server never got the whole request.
  // Otherwise the head decides: a connection lost before it is a transport failure, one lost after
  // a 200 head is a response with a body error.
  const bool source = source_failed != nullptr && *source_failed;
  if (!sent && (source || !detail.head_received || !body.head())) return transport(detail.cause);

  HttpResponse response{*body.head(), std::move(body.text()), std::nullopt, false};
  if (!sent) {
    response.sink_failed = body.sink_error().has_value();
    response.body_error = response.sink_failed ? body.sink_error()->message : detail.cause;
  }
  if (response.status() >= 400) {
    RequestError e{RequestError::Kind::kStatus, static_cast<std::uint16_t>(response.status()), {}, {}};
    // A partial error body is replaced by a fixed text, so a cut-off message is not mistaken for
    // the server's full one.
    e.body = response.body_error ? std::string("<body unavailable>") : common::utf8_lossy(response.body);
    return std::unexpected(std::move(e));
  }
  return response;
}

}  // namespace

// Returns an owned string, so the value may outlive the response.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto value = head.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// Drops the port only when it is the https default: bucket b with domain d.test:443 gives
// b.d.test, while d.test:8443 keeps its port. Signature, Host header and URL all take the host
// from here, so they agree.
std::string request_host(const config::S3Config& config) {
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

// The path is appended as given, so it must begin with a slash or it would run into the host. An
// empty query adds no question mark.
std::string request_url(const config::S3Config& config, std::string_view path, const sigv4::QueryPairs& query) {
  std::string url = "https://" + request_host(config);
  url.append(path);
  const std::string q = sigv4::canonical_query_string(query);
  if (!q.empty()) url.append("?").append(q);
  return url;
}

RequestResult<HttpResponse> execute_signed_request(const config::S3Config& config, std::string_view method,
                                                   std::string_view path, const sigv4::QueryPairs& query,
                                                   const sigv4::HeaderMap& headers,
                                                   std::optional<std::string_view> body, const common::BodySink& sink,
                                                   common::HttpClient* agent) {
  // An absent body is hashed as zero bytes, so the hash header and the signature have a value for
  // every request.
  const std::string payload_hash = common::sha256_hex(body.value_or(std::string_view()));
  common::HttpRequest req = signed_request(config, method, path, query, headers, payload_hash);
  if (method != "GET" && method != "HEAD" && method != "DELETE") {
    common::set_body_bytes(req, body.value_or(std::string_view()));
  }
  return send(agent, req, sink, nullptr);
}

RequestResult<HttpResponse> execute_signed_get(const config::S3Config& config, std::string_view path,
                                               const HeadCheck& check, const common::BodySink& sink) {
  common::HttpRequest req = signed_request(config, "GET", path, {}, {}, common::sha256_hex(std::string_view()));
  // The agent keeps only a pointer to the check, through CheckedBody; this works because send
  // returns after the exchange has ended.
  return send(nullptr, req, sink, nullptr, nullptr, &check);
}

// Streams an upload without hashing it here: payload_hash is signed as given, so the caller must
// have computed it over exactly the content_length bytes the reader will deliver.
RequestResult<HttpResponse> execute_signed_request_reader(const config::S3Config& config, std::string_view path,
                                                          const sigv4::QueryPairs& query,
                                                          const sigv4::HeaderMap& headers,
                                                          std::string_view payload_hash, std::uint64_t content_length,
                                                          common::BodyReader reader, common::HttpClient* agent,
                                                          const common::CancelToken* cancel) {
  common::HttpRequest req = signed_request(config, "PUT", path, query, headers, payload_hash);
  bool source_failed = false;
  req.body_length = content_length;
  // Wraps the reader to note its failures, so that send can tell a failed source from a failed
  // connection. Flag and reader are captured by reference and live in this frame, which the
  // blocking send does not outlast.
  req.body = [&source_failed, &reader](std::span<char> buffer) -> common::Result<std::size_t> {
    auto got = reader(buffer);
    if (!got) source_failed = true;
    return got;
  };
  return send(agent, req, {}, &source_failed, cancel);
}

// For the action "upload", status 403 with body " denied\n" gives "upload failed (403): denied"; a
// transport failure gives "upload failed: " and its cause. Both carry the same code, so only the
// text tells them apart.
common::Error describe_request_error(const RequestError& error, std::string_view action) {
  if (error.kind == RequestError::Kind::kStatus) {
    return common::Error{common::Code::kUnavailable,
                         std::string(action) + " failed (" + std::to_string(error.status) +
                             "): " + std::string(common::trim_unicode_whitespace(error.body))};
  }
  return common::Error{common::Code::kUnavailable, std::string(action) + " failed: " + error.message};
}

// A body that did not arrive whole is an error even if part of it was read, so callers never parse
// truncated text.
common::Result<std::string> response_text(const HttpResponse& response) {
  if (response.body_error) return core::general(common::Code::kDataLoss, *response.body_error);
  return common::utf8_lossy(response.body);
}

}  // namespace tolvo::bridge::http
