/*
 * Carries one request's data between libcurl and the caller's body source and response handler,
 * with the Exchange as the state the callbacks share. read_body pulls the request body;
 * on_header_line gathers the answer's head and delivers it once; on_body_bytes then collects body
 * bytes, which flush_body passes on. A callback stops the transfer by returning a value libcurl
 * takes as failure, and the reason, where there is one to tell, is left in the Exchange. What is
 * still pending after the last piece reaches the handler only through a further flush_body call.
 */
#include "common/http/exchange.h"

#include <algorithm>
#include <span>

#include "common/http/curl_library.h"

namespace tolvo::common::http {
namespace {

// Line ends are cut only at the back; a value of nothing but blanks becomes empty. The result
// points into the caller's characters.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Runs a callback's body: an exception becomes the exchange's error (the
// first one wins) and the callback answers `abort_value`, so nothing unwinds
// through libcurl's C frames.
template <class R, class Fn>
R guarded(Exchange* ex, const char* what, R abort_value, Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    if (!ex->callback_error) ex->callback_error = Error{Code::kInternal, e.what()};
  } catch (...) {
    if (!ex->callback_error) ex->callback_error = Error{Code::kInternal, what};
  }
  return abort_value;
}

}  // namespace

size_t read_body(char* buffer, size_t size, size_t nitems, void* userdata) noexcept {
  auto* ex = static_cast<Exchange*>(userdata);
  return guarded(ex, "request body source failed", size_t{CURL_READFUNC_ABORT}, [&]() -> size_t {
    // Checked before the source is asked and again after it answers, since a cancel may arrive
    // while the source is busy.
    if (ex->cancelled()) return CURL_READFUNC_ABORT;
    const std::uint64_t declared = *ex->request->body_length;
    const std::size_t capacity = size * nitems;
    std::size_t filled = 0;
    // Several reads may fill one curl buffer: each read stays one chunk of
    // at most kBodyChunkBytes for the reader, while the socket sees large
    // writes.
    while (filled < capacity && ex->body_handed < declared) {
      // With 100 bytes declared and 90 handed over, at most 10 are asked for, so the source is
      // never read past the declared length.
      const std::uint64_t left = declared - ex->body_handed;
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>({kBodyChunkBytes, capacity - filled, left}));
      if (!ex->request->body) {
        ex->callback_error = Error{Code::kInvalidArgument, "request body has no source"};
        return CURL_READFUNC_ABORT;
      }
      auto got = ex->request->body(std::span<char>(buffer + filled, want));
      if (!got) {
        ex->callback_error = got.error();
        return CURL_READFUNC_ABORT;
      }
      // The loop runs only while bytes are still owed, so a zero here is an early end, for example
      // 30 of 100 bytes. Aborting keeps a short body from passing as complete.
      if (*got == 0) {
        ex->callback_error = Error{Code::kDataLoss, "request body ended after " + std::to_string(ex->body_handed) +
                                                        " of " + std::to_string(declared) + " declared bytes"};
        return CURL_READFUNC_ABORT;
      }
      // Caps the count a source reports, so the fill position cannot run past the buffer.
      const std::size_t n = std::min(*got, want);
      filled += n;
      ex->body_handed += n;
      if (ex->cancelled()) return CURL_READFUNC_ABORT;
      // A short read hands what we have to the socket at once.
      if (n < want) break;
    }
    // Once the declared bytes are all handed over the loop is skipped and this returns 0, which
    // libcurl reads as the end of the body.
    return filled;
  });
}

size_t on_header_line(char* buffer, size_t size, size_t nitems, void* userdata) noexcept {
  auto* ex = static_cast<Exchange*>(userdata);
  const std::size_t total = size * nitems;
  return guarded(ex, "response head handler failed", size_t{0}, [&]() -> size_t {
    // Trailer lines are accepted but not stored, as the handler already has its head.
    if (ex->head_delivered) return total;  // trailers
    std::string_view line(buffer, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer (after 100 Continue or another interim one): start over.
      ex->head.headers.clear();
      return total;
    }
    if (!line.empty()) {
      const auto colon = line.find(':');
      // A line with no colon, or with nothing before it, is left out of the head without failing
      // the transfer.
      if (colon != std::string_view::npos && colon > 0) {
        ex->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trim_ows(line.substr(colon + 1))));
      }
      return total;
    }
    // Only the blank line that closes a head gets this far.
    long status = 0;
    const CurlApi& api = libcurl();
    api.easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    // An interim answer closes with a blank line too; its headers are dropped and the final head
    // is awaited.
    if (status >= 100 && status < 200) {
      ex->head.headers.clear();
      return total;
    }
    ex->head.status = static_cast<int>(status);
    curl_off_t length = -1;
    api.easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl answers -1 when the length is unknown, and content_length then stays untouched.
    if (length >= 0) ex->head.content_length = static_cast<std::uint64_t>(length);
    ex->head_delivered = true;
    if (auto st = ex->handler->on_head(ex->head); !st) {
      ex->callback_error = st.error();
      return 0;
    }
    return total;
  });
}

// With a limit of 16384 and 10000 bytes pending, a piece of 8000 would make 18000, so the 10000
// are flushed first and the 8000 then wait.
size_t on_body_bytes(char* buffer, size_t size, size_t nmemb, void* userdata) noexcept {
  auto* ex = static_cast<Exchange*>(userdata);
  const std::size_t total = size * nmemb;
  return guarded(ex, "response body handler failed", size_t{0}, [&]() -> size_t {
    // For an empty piece 0 is the full count and so no error; in the other two cases it falls
    // short and ends the transfer.
    if (ex->cancelled() || ex->body_failed || total == 0) return 0;
    std::vector<char>& pending = ex->body_pending;
    if (pending.size() + total > ex->body_limit && !flush_body(*ex)) return 0;
    // A piece this large skips the buffer. Order holds, because the flush above has already
    // emptied whatever was pending.
    if (total >= ex->body_limit) {
      if (auto st = ex->handler->on_body(std::span<const char>(buffer, total)); !st) {
        ex->callback_error = st.error();
        ex->body_failed = true;
        return 0;
      }
      return total;
    }
    if (pending.capacity() == 0) pending.reserve(ex->body_limit);
    pending.insert(pending.end(), buffer, buffer + total);
    return total;
  });
}

bool flush_body(Exchange& ex) noexcept {
  if (ex.body_failed) return false;
  if (ex.body_pending.empty()) return true;
  const bool taken = guarded(&ex, "response body handler failed", false, [&]() -> bool {
    auto st = ex.handler->on_body(std::span<const char>(ex.body_pending.data(), ex.body_pending.size()));
    if (!st) ex.callback_error = st.error();
    return static_cast<bool>(st);
  });
  // Cleared even after a refusal, so the same bytes are not offered twice; the capacity stays for
  // the next pieces.
  ex.body_pending.clear();
  if (!taken) ex.body_failed = true;
  return taken;
}

int before_sending(void* userdata, char*, char*, int, int) noexcept {
  auto* ex = static_cast<Exchange*>(userdata);
  // The first call raises attempts to 1 and passes; a second makes it 2 and aborts before the
  // request is sent again.
  return ++ex->attempts > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

int on_progress(void* userdata, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) noexcept {
  auto* ex = static_cast<Exchange*>(userdata);
  const auto now = std::chrono::steady_clock::now();
  // The last counts start at -1, so the first call counts as activity and starts the idle clock.
  if (dlnow != ex->last_received || ulnow != ex->last_sent) {
    ex->last_received = dlnow;
    ex->last_sent = ulnow;
    ex->last_activity = now;
    return 0;
  }
  // With 40 of 100 bytes sent the write limit applies; at 100 of 100, or with no upload, the wait
  // is for the answer and the read limit applies.
  const bool sending = ultotal > 0 && ulnow < ultotal;
  const auto limit = sending ? ex->write_timeout : ex->read_timeout;
  if (limit.count() <= 0 || now - ex->last_activity <= limit) return 0;
  // Building the message may throw; the transfer is ended all the same, only without the message.
  try {
    ex->idle_timeout = std::string(sending ? "write" : "read") + " timed out after " +
                       std::to_string(limit.count()) + " ms without data";
  } catch (...) {
  }
  return 1;
}

}  // namespace tolvo::common::http
