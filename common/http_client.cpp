#include "common/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/atomic_file.h"

namespace tolvo::common {
namespace {

struct CurlEasyFree {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct CurlMultiFree {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
using EasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using MultiPtr = std::unique_ptr<CURLM, CurlMultiFree>;
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// RFC 9110 tchar.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_connect_phase(CURLcode rc) {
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

Code code_for(CURLcode rc) {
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

std::once_flag g_curl_init_once;
CURLcode g_curl_init_result = CURLE_OK;

// Wakes the send loop from whichever thread cancels. The loop detaches the
// multi handle before it returns, so a late cancel never touches freed state.
struct WakeState {
  std::mutex mu;
  CURLM* multi = nullptr;
  std::atomic<bool> fired{false};
};

// State one request's callbacks share; lives on send()'s stack.
struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponseHandler* handler = nullptr;
  CURL* easy = nullptr;
  WakeState* wake = nullptr;
  std::optional<Error> callback_error;  // the first error a callback raised
  HttpResponseHead head;
  bool head_delivered = false;
  std::uint64_t body_handed = 0;  // request body bytes given to curl
};

size_t read_body(char* buffer, size_t size, size_t nitems, void* userdata) noexcept {
  auto* ex = static_cast<Exchange*>(userdata);
  try {
    if (ex->wake->fired.load()) return CURL_READFUNC_ABORT;
    const std::uint64_t declared = *ex->request->body_length;
    const std::size_t capacity = size * nitems;
    std::size_t filled = 0;
    // Several reads may fill one curl buffer: each read stays one chunk of
    // at most kBodyChunkBytes for the reader, while the socket sees large
    // writes.
    while (filled < capacity && ex->body_handed < declared) {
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
      if (*got == 0) {
        ex->callback_error = Error{Code::kDataLoss, "request body ended after " + std::to_string(ex->body_handed) +
                                                        " of " + std::to_string(declared) + " declared bytes"};
        return CURL_READFUNC_ABORT;
      }
      const std::size_t n = std::min(*got, want);
      filled += n;
      ex->body_handed += n;
      if (ex->wake->fired.load()) return CURL_READFUNC_ABORT;
      // A short read hands what we have to the socket at once.
      if (n < want) break;
    }
    return filled;
  } catch (const std::exception& e) {
    ex->callback_error = Error{Code::kInternal, e.what()};
  } catch (...) {
    ex->callback_error = Error{Code::kInternal, "request body source failed"};
  }
  return CURL_READFUNC_ABORT;
}

size_t on_header_line(char* buffer, size_t size, size_t nitems, void* userdata) noexcept {
  auto* ex = static_cast<Exchange*>(userdata);
  const std::size_t total = size * nitems;
  try {
    if (ex->head_delivered) return total;  // trailers
    std::string_view line(buffer, total);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      ex->head.headers.clear();
      return total;
    }
    if (!line.empty()) {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        ex->head.headers.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trim_ows(line.substr(colon + 1))));
      }
      return total;
    }
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      ex->head.headers.clear();
      return total;
    }
    ex->head.status = static_cast<int>(status);
    curl_off_t length = -1;
    curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) ex->head.content_length = static_cast<std::uint64_t>(length);
    ex->head_delivered = true;
    if (auto st = ex->handler->on_head(ex->head); !st) {
      ex->callback_error = st.error();
      return 0;
    }
    return total;
  } catch (const std::exception& e) {
    ex->callback_error = Error{Code::kInternal, e.what()};
  } catch (...) {
    ex->callback_error = Error{Code::kInternal, "response head handler failed"};
  }
  return 0;
}

size_t on_body_bytes(char* buffer, size_t size, size_t nmemb, void* userdata) noexcept {
  auto* ex = static_cast<Exchange*>(userdata);
  const std::size_t total = size * nmemb;
  try {
    if (ex->wake->fired.load()) return 0;
    if (total == 0) return 0;
    if (auto st = ex->handler->on_body(std::span<const char>(buffer, total)); !st) {
      ex->callback_error = st.error();
      return 0;
    }
    return total;
  } catch (const std::exception& e) {
    ex->callback_error = Error{Code::kInternal, e.what()};
  } catch (...) {
    ex->callback_error = Error{Code::kInternal, "response body handler failed"};
  }
  return 0;
}

CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* userdata) noexcept {
  try {
    auto* certs = static_cast<std::vector<X509Ptr>*>(userdata);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
    for (const auto& cert : *certs) {
      // A store shared through libcurl's CA cache may hold it already;
      // OpenSSL treats a repeated add as success.
      if (X509_STORE_add_cert(store, cert.get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}

Result<std::vector<X509Ptr>> load_pem_certificates(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(with_prefix(text.error(), "read extra CA file failed: "));
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!bio) return fail(Code::kInternal, "read extra CA file failed: out of memory");
  std::vector<X509Ptr> certs;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  if (certs.empty()) {
    return fail(Code::kInvalidArgument, "read extra CA file failed: no certificate in " + path.string());
  }
  return certs;
}

}  // namespace

std::optional<std::filesystem::path> extra_ca_file_from_env() {
  const char* value = std::getenv(kExtraCaFileEnv);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Status check_header(std::string_view name, std::string_view value) {
  if (name.empty()) return fail(Code::kInvalidArgument, "invalid header name: empty");
  for (unsigned char c : name) {
    if (!is_tchar(c)) {
      // Only printable names are repeated; the value never is.
      std::string shown;
      for (unsigned char d : name) shown += (d >= 0x21 && d <= 0x7e) ? static_cast<char>(d) : '?';
      return fail(Code::kInvalidArgument, "invalid header name: \"" + shown + "\"");
    }
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return fail(Code::kInvalidArgument, "invalid header value for " + std::string(name));
    }
  }
  return {};
}

struct HttpClient::Impl {
  MultiPtr multi;
  HttpClientOptions options;
  std::vector<X509Ptr> extra_cas;
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const HttpClientOptions& options) {
  std::call_once(g_curl_init_once, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK) {
    return fail(Code::kInternal, std::string("libcurl initialisation failed: ") +
                                     curl_easy_strerror(g_curl_init_result));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.extra_ca_file) {
    auto certs = load_pem_certificates(*options.extra_ca_file);
    if (!certs) return std::unexpected(certs.error());
    impl->extra_cas = std::move(*certs);
  }
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) return fail(Code::kInternal, "libcurl multi handle could not be created");
  return HttpClient(std::move(impl));
}

Result<HttpResponseHead> HttpClient::send(const HttpRequest& request, HttpResponseHandler& handler,
                                          const CancelToken* cancel, HttpSendDetail* detail) {
  HttpSendDetail local_detail;
  HttpSendDetail& info = detail != nullptr ? *detail : local_detail;
  info = {};

  if (auto st = check_header(request.method, ""); !st) {
    return fail(Code::kInvalidArgument, "invalid request method");
  }
  const bool has_body = request.body_length.has_value();
  bool caller_expect = false;
  SlistPtr header_list;
  for (const auto& [name, value] : request.headers) {
    if (auto st = check_header(name, value); !st) return std::unexpected(st.error());
    if (has_body && iequals(name, "content-length")) continue;
    if (iequals(name, "expect")) caller_expect = true;
    // curl reads "Name:" as "remove this header"; "Name;" sends it empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) return fail(Code::kInternal, "out of memory building headers");
    (void)header_list.release();
    header_list.reset(grown);
  }
  if (has_body && !caller_expect) {
    // No "Expect: 100-continue" round trip of our own making.
    curl_slist* grown = curl_slist_append(header_list.get(), "Expect:");
    if (grown == nullptr) return fail(Code::kInternal, "out of memory building headers");
    (void)header_list.release();
    header_list.reset(grown);
  }

  // Declared before the handle: curl may write to it until cleanup.
  char errbuf[CURL_ERROR_SIZE] = {0};
  EasyPtr easy(curl_easy_init());
  if (!easy) return fail(Code::kInternal, "libcurl easy handle could not be created");
  CURL* h = easy.get();

  auto wake = std::make_shared<WakeState>();
  Exchange ex;
  ex.request = &request;
  ex.handler = &handler;
  ex.easy = h;
  ex.wake = wake.get();

  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_BUFFERSIZE, 128L * 1024L);
  if (impl_->options.total_timeout.count() > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->options.total_timeout.count()));
  }
  if (!impl_->extra_cas.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&impl_->extra_cas));
  }
  set(CURLOPT_HEADERFUNCTION, &on_header_line);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, &on_body_bytes);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  if (has_body) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.body_length));
    set(CURLOPT_READFUNCTION, &read_body);
    set(CURLOPT_READDATA, static_cast<void*>(&ex));
    if (request.method != "PUT") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (header_list) set(CURLOPT_HTTPHEADER, header_list.get());
  if (!ok) return fail(Code::kInternal, "libcurl refused an option (protocol support missing?)");

  if (cancel != nullptr && cancel->is_cancelled()) return fail(Code::kCancelled, "cancelled");

  CURLM* multi = impl_->multi.get();
  {
    std::lock_guard lock(wake->mu);
    wake->multi = multi;
  }
  CancelToken::Registration registration;
  if (cancel != nullptr) {
    registration = cancel->on_cancel([wake] {
      wake->fired.store(true);
      std::lock_guard lock(wake->mu);
      if (wake->multi != nullptr) curl_multi_wakeup(wake->multi);
    });
  }
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    std::lock_guard lock(wake->mu);
    wake->multi = nullptr;
    return fail(Code::kInternal, "libcurl refused the request");
  }

  CURLcode rc = CURLE_OK;
  bool finished = false;
  std::optional<Error> loop_error;
  while (!finished) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      loop_error = Error{Code::kInternal, std::string("libcurl: ") + curl_multi_strerror(mc)};
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (wake->fired.load()) break;
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      loop_error = Error{Code::kInternal, "libcurl poll failed"};
      break;
    }
  }
  curl_multi_remove_handle(multi, h);
  {
    std::lock_guard lock(wake->mu);
    wake->multi = nullptr;
  }

  info.head_received = ex.head_delivered;
  if (wake->fired.load() && !(finished && rc == CURLE_OK && !ex.callback_error)) {
    return fail(Code::kCancelled, "cancelled");
  }
  if (loop_error) return std::unexpected(*loop_error);
  if (ex.callback_error) return std::unexpected(*ex.callback_error);
  if (rc != CURLE_OK) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    info.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    info.connecting = is_connect_phase(rc) || (info.timed_out && pretransfer == 0);
    std::string message = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') message += std::string(": ") + errbuf;
    return fail(code_for(rc), std::move(message));
  }
  if (!ex.head_delivered) return fail(Code::kUnavailable, "no response received");
  return std::move(ex.head);
}

}  // namespace tolvo::common
