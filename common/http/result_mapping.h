// Turns how a transfer ended into send()'s answer: the head, or one Error
// with the most specific code, and the detail callers may ask for.
#pragma once

#include <curl/curl.h>

#include "common/http/exchange.h"
#include "common/http/transfer_loop.h"
#include "common/http_client.h"

namespace tolvo::common::http {

// Canonical code of a libcurl failure.
[[nodiscard]] Code code_for(CURLcode rc) noexcept;

// True for failures before the connection (TLS included) stood.
[[nodiscard]] bool is_connect_phase(CURLcode rc) noexcept;

// In order: a cancel (unless the exchange had completed cleanly first), a
// failure of the loop, a callback's own error, a request libcurl would have
// sent a second time, a read or write time-out, a libcurl failure ("<summary>: <its account>"), a missing answer; else the
// head. Fills `detail` (cleared first).
[[nodiscard]] Result<HttpResponseHead> map_result(const LoopOutcome& loop, Exchange& exchange,
                                                  HttpSendDetail& detail);

}  // namespace tolvo::common::http
