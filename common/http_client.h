// Blocking HTTP(S) client on libcurl for the helper's transfer jobs.
//
// Bodies stream both ways: a request body is pulled from a BodyReader in reads
// of at most kBodyChunkBytes, a response is pushed to a handler chunk by chunk
// as it arrives. A request can be abandoned at once through a CancelToken.
// Peers are always verified; only http and https are spoken; redirects are
// handed back to the caller, never followed.
//
//   auto client = HttpClient::create({.total_timeout = std::chrono::hours(1)});
//   HttpRequest req{.method = "GET", .url = url, .headers = headers};
//   MyHandler h;                     // on_head() then on_body() per chunk
//   auto head = client->send(req, h, &token);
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

// Names a PEM file of certificate authorities trusted in addition to the
// system's roots. Test beds use it for their private CA; nothing can switch
// verification off.
inline constexpr const char* kExtraCaFileEnv = "TOLVO_EXTRA_CA_FILE";

// Largest read asked of a BodyReader.
inline constexpr std::size_t kBodyChunkBytes = 4096;

struct HttpClientOptions {
  // Whole request, connection to last response byte; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // Extra trusted CAs (PEM); added to the system's roots, never replacing them.
  std::optional<std::filesystem::path> extra_ca_file = {};
};

// The extra CA file named by kExtraCaFileEnv, when set and not empty.
[[nodiscard]] std::optional<std::filesystem::path> extra_ca_file_from_env();

// Name/value pairs in sending (or arrival) order; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Fills the front of `buffer` (at most kBodyChunkBytes) with the next body
// bytes and returns how many; 0 means the body has ended. An error aborts the
// request and is what send() returns.
using BodyReader = std::function<Result<std::size_t>(std::span<char> buffer)>;

struct HttpRequest {
  std::string method = {};  // an HTTP token, e.g. "GET", "PUT", "DELETE"
  std::string url = {};     // sent as written: no dot-segment removal
  HttpHeaders headers = {};
  // When set the request carries a body of exactly this many bytes. The client
  // then writes Content-Length itself and drops any Content-Length among
  // `headers`, so a request never carries two lengths. A reader that ends
  // early fails the request; bytes beyond the length are never asked for.
  std::optional<std::uint64_t> body_length = {};
  BodyReader body = {};  // may be empty when body_length is 0 or unset
};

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
  virtual Status on_head(const HttpResponseHead& head) = 0;
  // Each body chunk as it arrives; the span is only valid during the call.
  virtual Status on_body(std::span<const char> chunk) = 0;
};

// What went wrong with a request that got no (complete) answer, beyond the
// Error's code: set by send() when asked for.
struct HttpSendDetail {
  bool timed_out = false;   // the total time-out expired
  bool connecting = false;  // failed before the connection (TLS included) stood
  bool head_received = false;
};

// Header names must be HTTP tokens; values must hold no CR, LF or NUL. The
// error never repeats a value (it may be a secret).
[[nodiscard]] Status check_header(std::string_view name, std::string_view value);

// One client per worker. Not thread-safe: one send() at a time. Connections
// are reused between requests of the same client.
class HttpClient {
 public:
  // Fails when libcurl cannot be set up or the extra CA file cannot be read
  // or holds no certificate.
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

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvo::common
