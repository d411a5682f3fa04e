// Drives one request's transfer until it is done or cancelled: the easy
// handle goes into its connection's multi handle, the loop performs and polls,
// and a cancel from any thread wakes the poll at once.
#pragma once

#include <curl/curl.h>

#include <optional>

#include "common/cancel_token.h"
#include "common/http/connection_pool.h"
#include "common/http/exchange.h"

namespace tolvo::common::http {

struct LoopOutcome {
  bool finished = false;         // libcurl reported the transfer done
  CURLcode rc = CURLE_OK;        // its result, when finished
  bool cancelled = false;        // the token fired before the loop ended
  std::optional<Error> failure;  // the multi interface itself failed
};

// The easy handle must be set up for `exchange`; it leaves the multi handle
// again before this returns, and the exchange's callbacks stop seeing the
// token then.
[[nodiscard]] LoopOutcome run_transfer(Connection& connection, Exchange& exchange, const CancelToken* cancel);

}  // namespace tolvo::common::http
