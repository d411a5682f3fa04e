// FaultServer: a scripted HTTP(S) server on 127.0.0.1 (tests/support/fault_server.py)
// for the failure cases of clients: fixed statuses and bodies, 200 with an
// <Error> document, redirects, resets, stalls, bodies shorter than declared,
// chunked bodies without a length. It records every request it gets.
//
//   auto server = FaultServer::start();                        // plain HTTP by default
//   ASSERT_TRUE(server) << server.error().message;
//   ASSERT_TRUE(server->add_rule({.method = "PUT", .path = "^/up$", .action =
//   FaultAction::kRespond,
//                                 .status = 403, .body =
//                                 "<Error><Code>AccessDenied</Code></Error>"}));
//   ASSERT_TRUE(server->set_sequence({{.status = 500}, {.action = FaultAction::kReset}}));
//   // ... the code under test talks to server->url("/up") ...
//   auto seen = server->requests();   // method, path, headers, body length and SHA-256
//
// A request matching no rule takes the next sequence entry, then the default
// answer (200, empty body unless set_sequence gave another).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "tests/support/fault_rule.h"
#include "tests/support/python_service.h"
#include "tests/support/waiting.h"

namespace tolvo::test_support {

struct FaultServerOptions {
  bool tls = false;
  std::vector<std::string>
      extra_hosts{};              // more certificate names besides localhost, 127.0.0.1, ::1
  common::Json script = nullptr;  // {"rules": [...], "sequence": [...], "default": {...}}
  std::chrono::milliseconds start_timeout = kWaitGuard;  // a guard: moto starts slowly on a busy machine
  bool verbose = false;
};

struct RecordedRequest {
  std::string method{};
  std::string path{};                            // raw, without the query
  std::string query{};                           // raw
  std::map<std::string, std::string> headers{};  // lower-case names
  std::uint64_t body_bytes = 0;
  std::string body_sha256{};
  std::string action{};  // how it was answered
  int status = 0;        // 0 when no status line was sent
};

class FaultServer {
 public:
  // Errors: kNotFound (no python3), kUnavailable (did not start; with its stderr).
  [[nodiscard]] static common::Result<FaultServer> start(const FaultServerOptions& options = {});

  FaultServer(FaultServer&&) noexcept = default;
  FaultServer& operator=(FaultServer&&) noexcept = default;
  ~FaultServer() = default;

  [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] int port() const noexcept { return port_; }
  [[nodiscard]] bool tls() const noexcept { return tls_; }
  [[nodiscard]] const std::filesystem::path& ca_file() const noexcept { return ca_file_; }
  // endpoint() + path_and_query (which starts with "/").
  [[nodiscard]] std::string url(std::string_view path_and_query) const;

  // Returns the rule's id; rules are tried before the sequence.
  [[nodiscard]] common::Result<int> add_rule(const FaultRule& rule);
  [[nodiscard]] common::Status clear_rules();
  // Replaces rules, sequence and default with a whole script document.
  [[nodiscard]] common::Status set_script(const common::Json& script);
  // Replaces the sequence (match fields of the entries are ignored) and the
  // default answer; rules stay.
  [[nodiscard]] common::Status set_sequence(
      const std::vector<FaultRule>& answers,
      const std::optional<FaultRule>& fallback = std::nullopt);
  [[nodiscard]] common::Result<std::vector<RecordedRequest>> requests() const;
  [[nodiscard]] common::Status clear_requests();

 private:
  FaultServer() = default;

  std::unique_ptr<PythonService> service_;
  std::string endpoint_;
  int port_ = 0;
  bool tls_ = false;
  std::filesystem::path ca_file_;
};

}  // namespace tolvo::test_support
