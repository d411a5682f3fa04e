// Blocking HTTPS agents on libcurl. An agent is shared by all threads; it keeps
// a small pool of easy handles, each holding at most one idle connection, so
// successive requests to one host reuse their TLS connection. Servers are
// always verified; tests may add a CA file (never remove checks).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/src/core/bridge_error.h"

namespace tolvo::bridge {

struct AgentOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Longest wait for the next byte in either direction, not a whole transfer.
  std::chrono::milliseconds read_timeout{120'000};
  std::chrono::milliseconds write_timeout{120'000};
  std::size_t max_idle_total = 16;
  std::size_t max_idle_per_host = 8;
};

inline constexpr std::size_t kMaxTextBody = 10u * 1024u * 1024u;

// Source of a streamed request body; read() returns 0 at the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  [[nodiscard]] virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

// Receiver of a successful response body, piece by piece (at most 256 KiB
// each). Returning a failure stops the transfer and is reported as the body's
// read failure.
class BodySink {
 public:
  virtual ~BodySink() = default;
  [[nodiscard]] virtual Status write(std::string_view bytes) = 0;
};

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;     // https only
  std::string host;    // sent as the Host header, exactly
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  // Body: none, bytes, or a reader with a declared length.
  std::optional<std::string_view> body;
  BodyReader* reader = nullptr;
  std::uint64_t content_length = 0;
  // When set, a successful (below 400) body goes here instead of into text.
  BodySink* sink = nullptr;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // final answer, as received
  std::string body;                       // text body (no sink): raw bytes, at most 10 MiB
  std::optional<std::string> body_error;  // the body could not be read whole
  bool sink_failed = false;               // ... because the sink refused it (its own text)

  // First value under the name, compared without regard to ASCII case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class HttpAgent {
 public:
  explicit HttpAgent(AgentOptions options = {});
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Blocks until the exchange is over. A failure is a transport failure (no
  // usable answer) with the HTTP client's description; any status, 4xx and
  // 5xx included, comes back as a response.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request);

  [[nodiscard]] const AgentOptions& options() const noexcept { return options_; }
  [[nodiscard]] std::size_t idle_count();

 private:
  struct Pooled;
  struct Shared;
  void* take_handle(const std::string& host);
  void give_back(void* handle, const std::string& host);

  AgentOptions options_;
  std::unique_ptr<Shared> shared_;
  std::mutex mu_;
  std::deque<std::pair<void*, std::string>> idle_;  // oldest first
};

// Proxy settings as libcurl would take them from the environment for an
// https URL, read through the bridge's locked environment instead (libcurl's
// own reads would race with the extension setting variables).
struct ProxySettings {
  std::string proxy;     // empty: no proxy
  std::string no_proxy;  // hosts that go direct
};
[[nodiscard]] ProxySettings proxy_settings_from_environment();

// The storage agent: connect 10 s, read and write 120 s, 16 idle / 8 per host.
[[nodiscard]] HttpAgent& s3_http_agent();
// The look-up agent for the upload metadata: connect 0.5 s, read and write 1.2 s, 2 idle.
[[nodiscard]] HttpAgent& metadata_lookup_agent();

namespace testing {
// Trust this PEM file in addition to the system's authorities, in every agent.
// An empty path removes it again.
void set_extra_ca_file(std::string path);
}  // namespace testing

}  // namespace tolvo::bridge
