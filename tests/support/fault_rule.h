// FaultRule: how the S3 test bed or the fault server should misbehave for the
// requests a rule matches. The same vocabulary serves both servers.
//
//   bed.add_fault({.method = "GET", .path = exact_path("/bkt/a%20b.txt"),
//                  .action = FaultAction::kTruncate, .after_bytes = 100});
//   bed.add_fault({.method = "PUT", .path = "^/bkt/", .action = FaultAction::kRespond,
//                  .status = 503, .body = "<Error><Code>SlowDown</Code></Error>"});
//
// Matching: `method` (empty: any), `path` and `query` are Python regular
// expressions searched in the raw request path and query (the S3 bed matches
// the path-style form "/BUCKET/KEY" with the key percent-encoded as sent; use
// exact_path() for one object). A rule applies `times` times (default once)
// or, when `persistent`, to every match until cleared. The first live rule wins.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace tolvo::test_support {

enum class FaultAction {
  kRespond,   // answer `status` (S3 bed default 500, fault server 200) with `body` or
              // `body_size` pattern bytes; the S3 bed does not forward the request
  kError200,  // 200 with an S3 <Error> document (`code`, `message`)
  kRedirect,  // fault server only: `status` (default 302) with Location `location`
  kReset,     // TCP RST at once, or after `after_bytes` bytes of the response body
  kStall,     // sleep `seconds` before the status line, or after `after_bytes` body bytes
  kHold,      // keep the request waiting, before its body is read, until the test releases
              // it (S3TestBed::release_held, clear_faults) or for at most `seconds` when set
  kTruncate,  // declare the whole Content-Length, send `after_bytes` (default half), close
  kChunked,   // send the response chunked, without Content-Length
};

struct FaultRule {
  std::string method{};
  std::string path{};
  std::string query{};
  FaultAction action = FaultAction::kRespond;
  std::optional<int> status{};
  std::optional<std::string> body{};
  std::optional<std::uint64_t> body_size{};
  std::string content_type{};
  std::map<std::string, std::string> headers{};
  std::string code{};
  std::string message{};
  std::string location{};
  double seconds = 0;
  std::optional<std::uint64_t> after_bytes{};
  int times = 1;
  bool persistent = false;
};

// The rule as the servers read it. with_match = false leaves out method, path,
// query, times and persistent (the fault server's sequence and default entries).
[[nodiscard]] common::Json to_json(const FaultRule& rule, bool with_match = true);

// "^" + the path with regex metacharacters escaped + "$".
[[nodiscard]] std::string exact_path(std::string_view raw_path);

// The bytes a `body_size` response carries: byte i is i % 256.
[[nodiscard]] std::string pattern_bytes(std::uint64_t size);

}  // namespace tolvo::test_support
