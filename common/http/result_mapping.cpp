/*
 * Decides what a completed, broken-off or cancelled transfer means to send()'s caller. map_result
 * walks the possible endings in a fixed order and the first match wins, with is_connect_phase
 * filling part of the detail and code_for choosing the Error's code; a transfer that matches none
 * of them yields the head.
 */
#include "common/http/result_mapping.h"

#include "common/http/curl_library.h"

namespace tolvo::common::http {

// CURLE_OPERATION_TIMEDOUT is absent because that code alone does not tell the phase; map_result
// settles it from the pretransfer time.
bool is_connect_phase(CURLcode rc) noexcept {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

Code code_for(CURLcode rc) noexcept {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Code::kDeadlineExceeded;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Code::kUnauthenticated;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Code::kInvalidArgument;
    case CURLE_OUT_OF_MEMORY:
      return Code::kInternal;
    default:
      return Code::kUnavailable;
  }
}

Result<HttpResponseHead> map_result(const LoopOutcome& loop, Exchange& ex, HttpSendDetail& info) {
  info = {};
  info.head_received = ex.head_delivered;
  // A branch with a narrower account sets info.cause beforehand; otherwise the whole message
  // becomes the cause.
  auto failed = [&](Error e) -> Result<HttpResponseHead> {
    if (info.cause.empty()) info.cause = e.message;
    return std::unexpected(std::move(e));
  };
  const bool clean = loop.finished && loop.rc == CURLE_OK && !ex.callback_error;
  if (loop.cancelled && !clean) return failed(Error{Code::kCancelled, "cancelled"});
  if (loop.failure) return failed(*loop.failure);
  // Must come before the tests of rc: a loop broken off by a refused body piece leaves rc at
  // CURLE_OK.
  if (ex.callback_error) return failed(*ex.callback_error);
  if (loop.rc != CURLE_OK && ex.attempts > 1) {
    // libcurl found the reused connection dead and wanted to send again.
    info.cause = "connection closed before any answer (not sent again)";
    return failed(Error{Code::kUnavailable, std::string(libcurl().easy_strerror(CURLE_RECV_ERROR)) + ": " + info.cause});
  }
  if (loop.rc != CURLE_OK && ex.idle_timeout) {
    info.timed_out = true;
    return failed(Error{Code::kDeadlineExceeded, *ex.idle_timeout});
  }
  if (loop.rc != CURLE_OK) {
    curl_off_t pretransfer = 0;
    // The value stays 0 until libcurl is ready to send, so a time-out at 0 counts as connecting
    // and one at 35000 microseconds does not.
    libcurl().easy_getinfo(ex.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    info.timed_out = loop.rc == CURLE_OPERATION_TIMEDOUT;
    info.connecting = is_connect_phase(loop.rc) || (info.timed_out && pretransfer == 0);
    std::string message = libcurl().easy_strerror(loop.rc);
    if (ex.errbuf[0] != '\0') {
      info.cause = ex.errbuf;
      message += ": " + info.cause;
    }
    return failed(Error{code_for(loop.rc), std::move(message)});
  }
  if (!ex.head_delivered) return failed(Error{Code::kUnavailable, "no response received"});
  return std::move(ex.head);
}

}  // namespace tolvo::common::http
