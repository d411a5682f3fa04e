// send() in short steps, each in a file of its own under http/: the header
// list, the easy-handle set-up, the transfer loop, the result mapping.
#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/http/connection_pool.h"
#include "common/http/curl_library.h"
#include "common/http/easy_setup.h"
#include "common/http/exchange.h"
#include "common/http/extra_ca.h"
#include "common/http/header_list.h"
#include "common/http/result_mapping.h"
#include "common/http/transfer_loop.h"

namespace tolvo::common {

namespace {

// RFC 9110 tchar.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the NUL that ends its list, so without the first test a NUL byte would pass
  // as a token character.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

std::optional<std::filesystem::path> extra_ca_file_from_env() {
  const char* value = std::getenv(kExtraCaFileEnv);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

Status check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return fail(Code::kInvalidArgument, "invalid header name: empty");
  for (unsigned char c : name) {
    if (!is_tchar(c)) {
      // Only printable names are repeated; the value never is.
      std::string shown;
      // Bytes outside 0x21 to 0x7e become '?', so the name "X Y" is reported as "X?Y" and no
      // control byte enters the message.
      for (unsigned char d : name) shown += (d >= 0x21 && d <= 0x7e) ? static_cast<char>(d) : '?';
      return fail(Code::kInvalidArgument, "invalid header name: \"" + shown + "\"");
    }
  }
  // A CR or LF would end the header line and let the rest of the value pass as another header; a
  // NUL would cut a C string short. An empty value passes.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return fail(Code::kInvalidArgument, "invalid header value for " + std::string(name));
    }
  }
  return {};
}

Status init_http_library() {
  if (const auto& curl = http::process_curl(); !curl) return std::unexpected(curl.error());
  return {};
}

// The reader holds a view and a position, no copy of the bytes. For 5000 bytes and a 4096-byte
// buffer it returns 4096, then 904, then 0. The position is not rewound, so another send() needs a
// fresh call.
void set_body_bytes(HttpRequest& request, std::string_view bytes) {
  request.body_length = bytes.size();
  request.body = [bytes, at = std::size_t{0}](std::span<char> buffer) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(buffer.size(), bytes.size() - at);
    std::memcpy(buffer.data(), bytes.data() + at, n);
    at += n;
    return n;
  };
}

// The returned view points into this head's own headers, so it is valid only while they live
// unchanged.
std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (http::iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Sink or text is settled here, before any body byte: with the default bound of 400, a 206 streams
// to the sink and a 404 is kept as text.
Status ResponseBody::on_head(const HttpResponseHead& head) {
  head_ = head;
  to_sink_ = sink_ && head.status < sink_below_;
  return {};
}

Status ResponseBody::on_body(std::span<const char> chunk) {
  if (to_sink_) {
    auto st = sink_(chunk);
    if (!st) sink_error_ = st.error();
    return st;
  }
  // Tested before appending, so text_ stays within the limit: with 8 of 10 bytes held, a chunk of
  // 2 fits, while one of 3 fails and none of it is kept.
  if (text_.size() + chunk.size() > text_limit_) {
    return fail(Code::kDataLoss, "response body exceeds " + std::to_string(text_limit_) + " bytes");
  }
  text_.append(chunk.data(), chunk.size());
  return {};
}

struct HttpClient::Impl {
  Impl(const HttpClientOptions& options, http::CaLocations roots, std::vector<http::X509Ptr> extra_cas)
      : settings{options, http::TrustStore(std::move(roots), std::move(extra_cas))},
        pool(options.max_idle_total, options.max_idle_per_host) {}
  http::ClientSettings settings;  // declared before pool: outlives every connection
  http::ConnectionPool pool;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from client has no Impl, so it may only be assigned to or destroyed. These members are
// defaulted here, where Impl is complete, because unique_ptr needs that to delete it.
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  if (auto st = init_http_library(); !st) return std::unexpected(st.error());
  auto roots = http::libcurl_ca_locations();
  if (!roots) return std::unexpected(roots.error());
  std::vector<http::X509Ptr> extra_cas;
  // Loaded at creation, so a bad file fails here rather than at the first request.
  if (options.extra_ca_file) {
    auto certs = http::load_pem_certificates(*options.extra_ca_file);
    if (!certs) return std::unexpected(certs.error());
    extra_cas = std::move(*certs);
  }
  // The store itself is built at the first TLS connection, not here.
  return HttpClient(std::make_unique<Impl>(options, std::move(*roots), std::move(extra_cas)));
}

std::size_t HttpClient::idle_count() const { return impl_->pool.idle_count(); }

Result<HttpResponseHead> HttpClient::send(const HttpRequest& request, HttpResponseHandler& handler,
                                          const CancelToken* cancel, HttpSendDetail* detail) {
  HttpSendDetail local_detail;
  HttpSendDetail& info = detail != nullptr ? *detail : local_detail;
  info = {};

  auto headers = http::build_header_list(request);
  if (!headers) return std::unexpected(headers.error());
  // Comes after the header check, so a bad header gives kInvalidArgument even when the token has
  // fired; neither ending takes a connection from the pool.
  if (cancel != nullptr && cancel->is_cancelled()) return fail(Code::kCancelled, "cancelled");
  auto connection = impl_->pool.take(request.url);
  if (!connection) return std::unexpected(connection.error());
  CURL* easy = (*connection)->easy.get();

  http::Exchange exchange;
  exchange.request = &request;
  exchange.handler = &handler;
  exchange.easy = easy;
  exchange.body_limit = std::max<std::size_t>(impl_->settings.options.receive_buffer_bytes, 1);
  if (auto st = http::set_up_easy(easy, request, headers->get(), impl_->settings, exchange); !st) {
    http::detach_request(easy);
    return std::unexpected(st.error());
  }
  const http::LoopOutcome loop = http::run_transfer(**connection, exchange, cancel);
  // The easy handle was set up with this frame's exchange and header list, so it is detached
  // before they go, as on the set-up failure path. map_result runs first because it still queries
  // the handle.
  auto result = http::map_result(loop, exchange, info);
  http::detach_request(easy);
  // Only a cleanly ended exchange leaves a connection worth keeping.
  if (loop.finished && loop.rc == CURLE_OK && !exchange.callback_error) {
    impl_->pool.give_back(std::move(*connection));
  }
  return result;
}

}  // namespace tolvo::common
