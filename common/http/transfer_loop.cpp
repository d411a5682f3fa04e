#include "common/http/transfer_loop.h"

#include <memory>

#include "common/http/curl_library.h"

namespace tolvo::common::http {
namespace {

// Longest sleep in curl_multi_poll: libcurl's own timers and the wake-up cut
// it short; it only bounds how late the read and write time-outs are seen.
constexpr int kPollMs = 1000;

}  // namespace

LoopOutcome run_transfer(Connection& connection, Exchange& exchange, const CancelToken* cancel) {
  const CurlApi& api = libcurl();
  LoopOutcome out;
  CURLM* multi = connection.multi.get();
  CURL* easy = connection.easy.get();

  // Shared with the cancel callback, which may run on another thread even
  // while this frame unwinds; it finds the multi handle detached by then.
  const auto wake = std::make_shared<WakeState>();
  {
    std::lock_guard lock(wake->mu);
    wake->multi = multi;
  }
  exchange.wake = wake.get();
  CancelToken::Registration registration;
  if (cancel != nullptr) {
    registration = cancel->on_cancel([wake, wakeup = api.multi_wakeup] {
      wake->fired.store(true);
      std::lock_guard lock(wake->mu);
      if (wake->multi != nullptr) wakeup(wake->multi);
    });
  }

  if (api.multi_add_handle(multi, easy) != CURLM_OK) {
    out.failure = Error{Code::kInternal, "libcurl refused the request"};
  } else {
    exchange.last_activity = std::chrono::steady_clock::now();
    while (true) {
      int running = 0;
      const CURLMcode mc = api.multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        out.failure = Error{Code::kInternal, std::string("libcurl: ") + api.multi_strerror(mc)};
        break;
      }
      // What this step received goes to the handler before the loop waits
      // again; a handler that refused it ends the transfer here.
      if (!flush_body(exchange)) break;
      int queued = 0;
      while (CURLMsg* msg = api.multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          out.rc = msg->data.result;
          out.finished = true;
        }
      }
      if (out.finished || wake->fired.load()) break;
      if (api.multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
        out.failure = Error{Code::kInternal, "libcurl poll failed"};
        break;
      }
    }
    api.multi_remove_handle(multi, easy);
  }
  {
    std::lock_guard lock(wake->mu);
    wake->multi = nullptr;
  }
  out.cancelled = wake->fired.load();
  exchange.wake = nullptr;
  return out;
}

}  // namespace tolvo::common::http
