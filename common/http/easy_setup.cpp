/*
 * Turns a request and its client's settings into libcurl options on one easy handle, and later
 * takes the request's pointers off it again. The Exchange goes in as the user data of the
 * callbacks that send the body, take the answer and watch the time, so they all share it. The
 * handle then holds raw pointers into that Exchange, so a handle that is kept must pass through
 * detach_request before the Exchange goes away.
 */
#include "common/http/easy_setup.h"

#include "common/http/curl_library.h"
#include "common/http/extra_ca.h"

namespace tolvo::common::http {

Status set_up_easy(CURL* h, const HttpRequest& request, curl_slist* headers, ClientSettings& settings,
                   Exchange& ex) {
  const CurlApi& api = libcurl();
  // Without the reset, options set only in some cases, such as a custom method or an upload, would
  // carry over from the handle's previous request.
  api.easy_reset(h);
  const HttpClientOptions& o = settings.options;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    // One refusal is remembered and the remaining options are still set; the result is judged
    // once, at the end.
    if (api.easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  const char* protocols = o.https_only ? "https" : "http,https";
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, ex.errbuf);
  set(CURLOPT_BUFFERSIZE, static_cast<long>(o.receive_buffer_bytes));
  if (o.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (o.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  }
  // Every new TLS context gets the client's one store; libcurl loads no CA
  // file of its own, which it would otherwise parse for each connection.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&settings.trust));
  // A proxy on the request replaces the client's whole, its no_proxy list included; the two are
  // never merged.
  if (const auto& proxy = request.proxy ? request.proxy : o.proxy) {
    // Both always set, so libcurl never looks at the environment itself.
    set(CURLOPT_PROXY, proxy->proxy.c_str());
    set(CURLOPT_NOPROXY, proxy->no_proxy.c_str());
  }
  if (!o.user_agent.empty()) set(CURLOPT_USERAGENT, o.user_agent.c_str());
  // One positive limit is enough to install the callback, which treats a zero limit as none.
  if (o.read_timeout.count() > 0 || o.write_timeout.count() > 0) {
    ex.read_timeout = o.read_timeout;
    ex.write_timeout = o.write_timeout;
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&ex));
  }
  set(CURLOPT_PREREQFUNCTION, &before_sending);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&ex));
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  // The presence of a length decides, not its value: a declared length of 0 is still an upload.
  if (request.body_length) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.body_length));
    set(CURLOPT_READFUNCTION, &read_body);
    set(CURLOPT_READDATA, static_cast<void*>(&ex));
    // An upload goes out as PUT by default, so a POST, for example, needs its method word
    // replaced.
    if (request.method != "PUT") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers != nullptr) set(CURLOPT_HTTPHEADER, headers);
  if (!ok) return fail(Code::kInternal, "libcurl refused an option (protocol support missing?)");
  return {};
}

// The trust store pointer stays set, as it belongs to the client's settings and not to the
// finished request.
void detach_request(CURL* easy) noexcept {
  const CurlApi& api = libcurl();
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  api.easy_setopt(easy, CURLOPT_READDATA, nullptr);
  api.easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
  api.easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
}

}  // namespace tolvo::common::http
