// The state one request shares with libcurl's callbacks, and the callbacks:
// the request body pulled from the reader, header lines gathered into the
// final head, body bytes pushed to the handler, and the read/write time-outs.
// Everything lives on the stack of the send() that owns the exchange;
// exceptions never cross a callback, a failing callback stores its Error.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.h"

namespace tolvo::common::http {

// Wakes the transfer loop from whichever thread cancels. The loop detaches
// the multi handle before it returns, so a late cancel never touches freed
// state.
struct WakeState {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
};

struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponseHandler* handler = nullptr;
  CURL* easy = nullptr;
  const WakeState* wake = nullptr;
  std::chrono::milliseconds read_timeout{0};   // zero: none
  std::chrono::milliseconds write_timeout{0};  // zero: none
  // libcurl writes its account of a failure here until the handle is reset.
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<Error> callback_error;      // the first error a callback raised
  std::optional<std::string> idle_timeout;  // a read or write time-out's message
  // Times the request was about to go out; libcurl would send it a second time
  // when a reused connection died before any answer, and we never do.
  int attempts = 0;
  HttpResponseHead head;
  bool head_delivered = false;
  std::uint64_t body_handed = 0;  // request body bytes given to curl
  // Response body bytes not yet handed to the handler. libcurl passes what
  // one socket read brought in pieces of at most 16 KiB; gathered again, the
  // handler sees a read's worth at once (a download then writes its file in
  // a few large writes instead of many small ones). Never more than
  // `body_limit` bytes; handed on before it would grow past that and after
  // every step of the transfer loop, so nothing waits for more data.
  std::vector<char> body_pending;
  std::size_t body_limit = 16 * 1024;
  bool body_failed = false;  // the handler refused a piece; take no more
  // Progress seen last, for the read/write time-outs.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_received = -1, last_sent = -1;

  [[nodiscard]] bool cancelled() const noexcept { return wake != nullptr && wake->fired.load(); }
};

// CURLOPT_READFUNCTION; userdata is the Exchange. Fills curl's buffer with
// reads of at most kBodyChunkBytes each.
size_t read_body(char* buffer, size_t size, size_t nitems, void* userdata) noexcept;
// CURLOPT_HEADERFUNCTION: builds the final head and hands it to the handler.
size_t on_header_line(char* buffer, size_t size, size_t nitems, void* userdata) noexcept;
// CURLOPT_WRITEFUNCTION: body pieces, gathered in `body_pending`.
size_t on_body_bytes(char* buffer, size_t size, size_t nmemb, void* userdata) noexcept;
// Hands the gathered body bytes to the handler. False when the handler
// refused them: its error is the exchange's, and the transfer must end.
[[nodiscard]] bool flush_body(Exchange& ex) noexcept;
// CURLOPT_PREREQFUNCTION: lets the request go out once per exchange only.
int before_sending(void* userdata, char* conn_primary_ip, char* conn_local_ip, int conn_primary_port,
                   int conn_local_port) noexcept;
// CURLOPT_XFERINFOFUNCTION: ends the transfer when no byte moved for longer
// than the read (or, while the body is going out, the write) time-out.
int on_progress(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) noexcept;

}  // namespace tolvo::common::http
