// Blocking HTTP(S) client on libcurl, the one the helper's transfers and the
// bridge's storage requests both go through.
//
// Bodies stream both ways: a request body is pulled from a BodyReader in reads
// of at most kBodyChunkBytes under a declared length (or taken from bytes the
// caller keeps alive), a response is pushed to a handler chunk by chunk as it
// arrives. A request can be abandoned at once through a CancelToken. Peers are
// always verified, against the system's roots and the extra CA file; a client
// reads those once, at its first TLS connection, and every later connection
// shares them. Only http and https are spoken (https alone when asked);
// redirects are handed back to the caller, never followed; nothing is ever
// sent twice by this client.
//
//   auto client = HttpClient::create({.total_timeout = std::chrono::hours(1)});
//   HttpRequest req{.method = "GET", .url = url, .headers = headers};
//   MyHandler h;                     // on_head() then on_body() per chunk
//   auto head = client->send(req, h, &token);
//
// Threads: send() may run on several threads at once; each takes an idle
// connection from the client's pool (or opens one) and gives it back when the
// exchange ended cleanly, so a client can be shared process-wide.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"

namespace tolvo::common {

namespace http {
class ConnectionPool;
}  // namespace http

// Names a PEM file of certificate authorities trusted in addition to the
// system's roots, in the helper and in the bridge alike. Test beds use it for
// their private CA; nothing can switch verification off.
inline constexpr const char* kExtraCaFileEnv = "TOLVO_EXTRA_CA_FILE";

// Largest read asked of a BodyReader.
inline constexpr std::size_t kBodyChunkBytes = 4096;

// The extra CA file named by kExtraCaFileEnv, when set and not empty. Reads
// the environment unguarded: the bridge reads it through its own lock.
[[nodiscard]] std::optional<std::filesystem::path> extra_ca_file_from_env();

// Proxy settings given explicitly instead of libcurl's own environment rules.
struct ProxySettings {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // hosts that go direct
};

struct HttpClientOptions {
  // Whole request, connection to last response byte; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // Until the connection (TLS included) stands; zero means libcurl's own.
  std::chrono::milliseconds connect_timeout{0};
  // Longest wait for the next response byte, and for the peer to take the
  // next request-body byte: not whole transfers. Zero means none.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  // Extra trusted CAs (PEM); added to the system's roots, never replacing them.
  std::optional<std::filesystem::path> extra_ca_file = {};
  // Idle connections kept for reuse, in all and per scheme, host and port.
  std::size_t max_idle_total = 4;
  std::size_t max_idle_per_host = 4;
  bool https_only = false;
  // Unset: libcurl reads the usual proxy variables itself.
  std::optional<ProxySettings> proxy = {};
  std::string user_agent = {};  // empty: no User-Agent header
  // Largest piece of a response body handed to on_body().
  std::size_t receive_buffer_bytes = 128 * 1024;
};

// Name/value pairs in sending (or arrival) order; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Fills the front of `buffer` (at most kBodyChunkBytes) with the next body
// bytes and returns how many; 0 means the body has ended. An error aborts the
// request and is what send() returns.
using BodyReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

// Takes the next piece of a body; an error stops the transfer.
using BodySink = std::function<Status(std::span<const char> chunk)>;

struct HttpRequest {
  std::string method = {};  // an HTTP token, e.g. "GET", "HEAD", "PUT", "POST", "DELETE"
  std::string url = {};     // sent as written: no dot-segment removal
  HttpHeaders headers = {};
  // When set the request carries a body of exactly this many bytes. The client
  // then writes Content-Length itself and drops any Content-Length among
  // `headers`, so a request never carries two lengths. A reader that ends
  // early fails the request; bytes beyond the length are never asked for.
  std::optional<std::uint64_t> body_length = {};
  BodyReader body = {};  // may be empty when body_length is 0 or unset
  // Overrides the client's proxy setting for this request only.
  std::optional<ProxySettings> proxy = {};
};

// Gives `request` the body `bytes` for one send(); the caller keeps them alive
// and unchanged until it returns.
void set_body_bytes(HttpRequest& request, std::string_view bytes);

struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers = {};  // of the final response, value whitespace trimmed
  std::optional<std::uint64_t> content_length = {};

  // First value of a header, name compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// Receives the final response. Called on the thread that runs send(). An
// error returned from either function aborts the request; send() returns it.
class HttpResponseHandler {
 public:
  virtual ~HttpResponseHandler() = default;
  // Once, when the final (non-1xx) head is complete, before any body byte.
  [[nodiscard]] virtual Status on_head(const HttpResponseHead& head) = 0;
  // Each body chunk as it arrives; the span is only valid during the call.
  [[nodiscard]] virtual Status on_body(std::span<const char> chunk) = 0;
};

// A ready-made handler: the body goes to `sink` when the head's status is below
// `sink_below_status` (and a sink is given), otherwise it is kept as text of at
// most `text_limit` bytes; a longer text fails the request with kDataLoss
// "response body exceeds <limit> bytes".
class ResponseBody : public HttpResponseHandler {
 public:
  explicit ResponseBody(std::size_t text_limit, BodySink sink = {}, int sink_below_status = 400)
      : text_limit_(text_limit), sink_(std::move(sink)), sink_below_(sink_below_status) {}
  [[nodiscard]] Status on_head(const HttpResponseHead& head) override;
  Status on_body(std::span<const char> chunk) override;

  [[nodiscard]] const std::optional<HttpResponseHead>& head() const { return head_; }
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] std::string& text() { return text_; }
  // The error the sink returned, when it stopped the transfer.
  [[nodiscard]] const std::optional<Error>& sink_error() const { return sink_error_; }

 private:
  std::size_t text_limit_;
  BodySink sink_;
  int sink_below_;
  bool to_sink_ = false;
  std::optional<HttpResponseHead> head_;
  std::string text_;
  std::optional<Error> sink_error_;
};

// What went wrong with a request that got no (complete) answer, beyond the
// Error's code: set by send() when asked for.
struct HttpSendDetail {
  bool timed_out = false;   // a time-out expired (the total one or a read/write one)
  bool connecting = false;  // failed before the connection (TLS included) stood
  bool head_received = false;
  // The failure in its most specific words alone: libcurl's account of it
  // (its summary when it gave none), else the Error's own message (a
  // time-out's, a callback's). For a libcurl failure the Error's message is
  // libcurl's summary, ": " and this account.
  std::string cause = {};
};

// Header names must be HTTP tokens; values must hold no CR, LF or NUL. The
// error never repeats a value (it may be a secret).
[[nodiscard]] Status check_header(std::string_view name, std::string_view value);

class HttpClient {
 public:
  // Fails when libcurl cannot be loaded (kUnavailable, naming the file and
  // the loader's reason) or set up, or the extra CA file cannot be read or
  // holds no certificate ("read extra CA file failed: ...").
  [[nodiscard]] static Result<HttpClient> create(const HttpClientOptions& options);

  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends one request and delivers the final response to `handler`. Returns
  // the head when the exchange completed (any status). Errors: kCancelled
  // (the token fired; the connection is dropped at once), kDeadlineExceeded,
  // kUnavailable (connection, reset, truncated body), kUnauthenticated (peer
  // verification), kInvalidArgument (bad method, URL or header: nothing is
  // sent), or whatever the reader or handler returned.
  [[nodiscard]] Result<HttpResponseHead> send(const HttpRequest& request, HttpResponseHandler& handler,
                                              const CancelToken* cancel = nullptr,
                                              HttpSendDetail* detail = nullptr);

  // Connections waiting in the pool for reuse.
  [[nodiscard]] std::size_t idle_count() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Loads libcurl and sets it up for the process (once; later calls return the
// first answer); nothing loads it before. HttpClient::create calls it; a
// program that must serialise it with its own environment writes (libcurl,
// the libraries it loads and OpenSSL read variables while starting) calls it
// first under its lock.
[[nodiscard]] Status init_http_library();

}  // namespace tolvo::common
