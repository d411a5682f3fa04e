// Sets an easy handle up for one request: where and how it goes, which peers
// are trusted, the time-outs, and the callbacks that feed the exchange.
#pragma once

#include <curl/curl.h>

#include "common/http/exchange.h"
#include "common/http/extra_ca.h"
#include "common/http_client.h"

namespace tolvo::common::http {

// The client's settings that every request carries.
struct ClientSettings {
  HttpClientOptions options;
  TrustStore trust;  // the system's roots and options.extra_ca_file
};

// Resets the handle (its live connection is kept) and sets every option of
// this request. `headers` and `exchange` must outlive the transfer. Errors:
// kInternal when libcurl refuses an option.
[[nodiscard]] Status set_up_easy(CURL* easy, const HttpRequest& request, curl_slist* headers,
                                 ClientSettings& settings, Exchange& exchange);

// Clears the options that point into the finished request's frame, so the
// handle can wait in the pool.
void detach_request(CURL* easy) noexcept;

}  // namespace tolvo::common::http
