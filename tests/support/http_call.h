// http_call: one blocking HTTP(S) request with libcurl, for tests' own traffic
// to the loopback servers (not the product's client: no seams, no redaction).
//
//   auto reply = tolvo::test_support::http_call({.method = "PUT", .url = signed.url,
//       .headers = {{"Content-Type", "text/plain"}}, .body = "hello", .ca_file = bed.ca_file()});
//   ASSERT_TRUE(reply) << reply.error().message;   // only local set-up failures
//   EXPECT_TRUE(reply->ok()) << reply->curl_error;   // the exchange completed
//   EXPECT_EQ(reply->status, 200);
//
// Proxies are never used. The certificate is always verified (ca_file, when
// given, is the only trust anchor). A body (or body_file) is sent for any
// method; PUT and POST always send one, empty or not. Redirects are not followed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tolvo::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpCall {
  std::string method = "GET";
  std::string url{};
  HeaderList headers{};
  std::string body{};
  std::filesystem::path body_file{};  // streamed instead of `body` when set
  bool chunked = false;               // send the body with chunked framing, no length
  std::filesystem::path ca_file{};
  std::chrono::milliseconds timeout{60000};
};

struct HttpReply {
  long status = 0;
  std::string body{};
  HeaderList headers{};  // names lower-cased, in arrival order
  // When the exchange broke (reset, truncated body, time-out, TLS): curl's
  // code and message; status (0 when no status line came) and body hold what
  // arrived until then.
  int curl_code = 0;
  std::string curl_error{};

  [[nodiscard]] bool ok() const noexcept { return curl_code == 0; }
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Errors only for what fails here (kNotFound: body_file cannot be opened,
// kInternal: curl cannot be set up); whatever the peer does is in the reply.
[[nodiscard]] common::Result<HttpReply> http_call(const HttpCall& call);

}  // namespace tolvo::test_support
