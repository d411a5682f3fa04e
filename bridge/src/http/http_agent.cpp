/*
 * Sends blocking HTTPS requests through pooled libcurl easy handles. send checks the request,
 * takes a handle for the host, points its callbacks at a Transfer on the stack and runs the
 * exchange; the callbacks collect the head, move the body and watch for stalls. The handle then
 * returns to the pool, and the Transfer's records decide between a response, a response with a
 * body error and a transport failure. Threads share the pool under one mutex, and DNS and TLS
 * session data through a libcurl share with its own locks.
 */
#include "bridge/src/http/http_agent.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>

#include "bridge/src/core/environment.h"
#include "common/text.h"

namespace tolvo::bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "tolvo-fileprovider-bridge/1";
constexpr long kBufferSize = 262144;  // at most 256 KiB per body piece

// Guards the string behind extra_ca_path. That function returns a reference, so the lock must be
// held for as long as the reference is used; send copies the path out under it.
std::mutex& ca_mutex() {
  static std::mutex m;
  return m;
}
std::string& extra_ca_path() {
  static std::string path;
  return path;
}

void global_init_once() {
  // Library start-up reads a few variables (and starts OpenSSL, which reads more).
  static const bool done = with_environment_locked([] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  });
  (void)done;
}

// The length 3 is given explicitly because the NUL would otherwise end the literal. A line break
// inside a header would start another header line, and a NUL would cut the text short once it is
// passed on as a C string.
bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97), so the result does not depend on the
// locale. Other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// Appending to a non-empty list returns the same head pointer, so ownership is released before
// reset; otherwise reset would free the list it is meant to keep. On failure the old list is
// untouched and still owned.
bool slist_add(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// Everything one exchange needs inside libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  const AgentOptions* options = nullptr;
  HttpResponse response;
  long status = 0;
  // Set by the blank line after a final status, 200 or above. send uses it to tell a broken body
  // from an exchange that gave no usable answer.
  bool headers_done = false;
  std::optional<std::string> body_failure;
  std::optional<Error> sink_failure;
  std::optional<Error> reader_failure;
  std::string_view pending;  // unsent part of a byte body
  Clock::time_point last_activity = Clock::now();
  // No real counter is -1, so the first progress call counts as activity.
  curl_off_t last_dl = -1, last_ul = -1;
  std::optional<std::string> timeout_message;
  // A copy for this exchange: libcurl holds a pointer to it during the transfer, while the shared
  // path may be changed by another thread.
  std::string ca_file;
};

// libcurl delivers one header line per call. Exceptions must not travel through its C frames, so a
// failure is turned into a return of 0, which differs from n and aborts the transfer.
size_t on_header(char* data, size_t size, size_t nitems, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nitems;
  try {
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer (after 100 Continue or an interim one): start over.
      t->response.headers.clear();
      t->headers_done = false;
      const std::size_t sp = line.find(' ');
      t->status = 0;
      if (sp != std::string_view::npos) {
        // In "HTTP/1.1 200 OK" the first space is at index 8, so the three characters from index 9
        // give 200. A code that does not parse leaves the status at 0.
        auto code = common::parse_u64_decimal(line.substr(sp + 1, 3));
        t->status = code ? static_cast<long>(*code) : 0;
      }
    } else if (line.empty()) {
      if (t->status >= 200) t->headers_done = true;
    } else {
      // Splitting at the first colon keeps later ones in the value: "Date: Mon 10:20" gives "Date"
      // and "Mon 10:20". A line without a colon is dropped.
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
    }
    return n;
  } catch (...) {
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t nmemb, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  try {
    const std::string_view bytes(data, n);
    // Error answers bypass the sink and are gathered as text, so a download target never receives
    // the body of a 404.
    if (t->request->sink != nullptr && t->status > 0 && t->status < 400) {
      auto st = t->request->sink->write(bytes);
      if (!st) {
        t->sink_failure = st.error();
        return 0;
      }
      return n;
    }
    // The check comes before the append, so the text never grows past the limit: 10485760 bytes in
    // total pass, one more stops the transfer.
    if (t->response.body.size() + n > kMaxTextBody) {
      t->body_failure = "response body exceeds " + std::to_string(kMaxTextBody) + " bytes";
      return 0;
    }
    t->response.body.append(bytes);
    return n;
  } catch (...) {
    t->body_failure = "out of memory";
    return 0;
  }
}

// Feeds the upload. Returning 0 tells libcurl that the body has ended, so a failing reader must
// answer with the abort code instead, or its failure would look like the end of the data.
size_t on_read(char* buffer, size_t size, size_t nitems, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const size_t cap = size * nitems;
  try {
    if (t->request->reader != nullptr) {
      auto got = t->request->reader->read(buffer, cap);
      if (!got) {
        t->reader_failure = got.error();
        return CURL_READFUNC_ABORT;
      }
      return *got;
    }
    // With 100000 bytes pending and room for 65536, successive calls hand over 65536, then 34464,
    // then 0.
    const size_t n = std::min(cap, t->pending.size());
    std::memcpy(buffer, t->pending.data(), n);
    t->pending.remove_prefix(n);
    return n;
  } catch (...) {
    t->reader_failure = Error{Code::kInternal, "out of memory"};
    return CURL_READFUNC_ABORT;
  }
}

// Stall detector. libcurl calls it repeatedly during the transfer, also while nothing moves; a
// change in either counter restarts the clock. A slow transfer that keeps moving is therefore
// never cut off, however long it takes.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
    return 0;
  }
  // Picks the limit by what is being waited for: with 40 of 100 bytes sent the write limit
  // applies, with all 100 sent the read limit. A request without a body uses the read limit
  // throughout.
  const bool sending = ultotal > 0 && ulnow < ultotal;
  const auto limit = sending ? t->options->write_timeout : t->options->read_timeout;
  if (now - t->last_activity > limit) {
    try {
      t->timeout_message = std::string(sending ? "write" : "read") + " timed out after " +
                           std::to_string(limit.count()) + " ms without data";
    } catch (...) {
    }
    // A non-zero return makes libcurl abort the transfer, even if the message above could not be
    // built.
    return 1;
  }
  return 0;
}

// Adds the file's certificates to the store libcurl has prepared for this connection, so the
// existing roots stay. A file that cannot be loaded fails the request instead of being ignored.
CURLcode on_ssl_ctx(CURL* /*curl*/, void* ssl_ctx, void* user) noexcept {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, path->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

// The libcurl share object and its locks. There is one mutex for each kind of shared data, so DNS
// look-ups and TLS session access do not block each other. The requested access mode is ignored:
// readers lock exclusively too.
struct HttpAgent::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

ProxySettings proxy_settings_from_environment() {
  auto first_set = [](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      if (auto v = env_read(name); v && !v->empty()) return *v;
    }
    return {};
  };
  return ProxySettings{first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
                       first_set({"no_proxy", "NO_PROXY"})};
}

// Headers keep their order of arrival, so for a repeated name this gives the earliest value; later
// ones can be read from the vector.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Global start-up must come before any other libcurl call. The lock functions receive the address
// of the heap-allocated Shared, which stays the same for the agent's life. If no share can be
// created, the agent still works, with each handle keeping its own DNS and session data.
// Connections are not shared; they stay with their handle.
HttpAgent::HttpAgent(AgentOptions options) : options_(options), shared_(std::make_unique<Shared>()) {
  global_init_once();
  shared_->share = curl_share_init();
  if (shared_->share != nullptr) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

// Easy handles are freed first because libcurl refuses to clean up a share that handles are still
// attached to. No send may be running, since a handle in use is not in the idle list.
HttpAgent::~HttpAgent() {
  for (auto& [h, host] : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  idle_.clear();
  if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

std::size_t HttpAgent::idle_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

void* HttpAgent::take_handle(const std::string& host) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Searches from the newest end, where a connection is most likely to be still open.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->second == host) {
        void* h = it->first;
        // A reverse iterator refers to the element before its base, so the base of the next one is
        // exactly the element found.
        idle_.erase(std::next(it).base());
        return h;
      }
    }
  }
  return curl_easy_init();
}

// Puts the handle at the newest end, then trims from the oldest. With a limit of 8 per host, a
// ninth handle for one host evicts that host's oldest; after that the total limit evicts the
// oldest of any host.
void HttpAgent::give_back(void* handle, const std::string& host) {
  std::vector<void*> drop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.emplace_back(handle, host);
    std::size_t same = 0;
    for (const auto& e : idle_) same += e.second == host ? 1 : 0;
    for (auto it = idle_.begin(); same > options_.max_idle_per_host && it != idle_.end();) {
      if (it->second == host) {
        drop.push_back(it->first);
        it = idle_.erase(it);
        --same;
      } else {
        ++it;
      }
    }
    while (idle_.size() > options_.max_idle_total) {
      drop.push_back(idle_.front().first);
      idle_.pop_front();
    }
  }
  // Cleaning up may close a TLS connection, so it happens after the lock is released and does not
  // hold up other threads.
  for (void* h : drop) curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<HttpResponse> HttpAgent::send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (has_line_break(name) || has_line_break(value) || name.empty()) {
      return general(Code::kInvalidArgument, "invalid header " + (name.empty() ? "name" : name));
    }
  }
  if (has_line_break(request.host) || has_line_break(request.url)) {
    return general(Code::kInvalidArgument, "invalid request address");
  }

  const ProxySettings proxy = proxy_settings_from_environment();
  Transfer t;
  t.request = &request;
  t.options = &options_;
  {
    std::lock_guard<std::mutex> lock(ca_mutex());
    t.ca_file = extra_ca_path();
  }

  Slist headers;
  // The explicit Host line replaces the one libcurl would derive from the URL. The empty "Expect:"
  // stops it from announcing an upload with 100-continue and waiting for the reply.
  bool ok = slist_add(headers, "Host: " + request.host) && slist_add(headers, "Expect:");
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || iequals(name, "content-type");
    // "Name:" with nothing after it would make libcurl drop the header.
    ok = ok && slist_add(headers, value.empty() ? name + ";" : name + ": " + value);
  }
  // Without this, libcurl would add its form content type, a header the caller never asked for.
  if (request.method == "POST" && !has_content_type) ok = ok && slist_add(headers, "Content-Type:");
  if (!ok) return general(Code::kInternal, "out of memory");

  // From here on there must be no early return before give_back, or the handle and its connection
  // would leak.
  CURL* h = static_cast<CURL*>(take_handle(request.host));
  if (h == nullptr) return general(Code::kInternal, "cannot create an HTTP handle");
  // Clears the previous request's options but keeps the live connection and the caches, which is
  // what makes pooling worthwhile.
  curl_easy_reset(h);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!t.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t.ca_file);
  }
  if (shared_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // Both always set, so libcurl never looks at the environment itself.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  // Keeps libcurl from using signals for time-outs, which is required in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // One connection per handle, so the pool's limits on idle handles also bound idle connections.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // Despite its name, 0 here switches the progress callback on; without it stalls would go
  // unnoticed.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const bool has_body = request.reader != nullptr || request.body.has_value();
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    const std::string_view body = request.body.value_or(std::string_view());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the bytes behind the request's view must stay
    // valid until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (request.method == "PUT" || has_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    // A reader's length must be declared by the caller, as it cannot be measured beforehand; for
    // bytes the view's own size is used and content_length is ignored.
    std::uint64_t length = request.content_length;
    if (request.reader == nullptr) {
      t.pending = request.body.value_or(std::string_view());
      length = t.pending.size();
    }
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
    // Upload mode sends PUT by default, so another method with a body needs its name set.
    if (request.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // Restarts the clock so that preparation does not count towards the time-out.
  t.last_activity = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  // Options point into this frame; clear them before the handle goes back.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  give_back(h, request.host);

  t.response.status = static_cast<std::uint16_t>(t.status);
  if (rc == CURLE_OK) return std::move(t.response);
  // Checked before any answer is considered: the body was not sent whole, and the reader's own
  // error says why.
  if (t.reader_failure) return std::unexpected(*t.reader_failure);

  // The stall text comes first because libcurl would only report that a callback aborted. Next is
  // its detailed buffer, then the general text for the code.
  std::string message = t.timeout_message.value_or(errbuf[0] != '\0' ? std::string(errbuf)
                                                                     : curl_easy_strerror(rc));
  if (t.headers_done && t.status >= 200) {
    // The answer arrived; only its body could not be read whole.
    if (t.sink_failure) {
      t.response.body_error = t.sink_failure->message;
      t.response.sink_failed = true;
    } else {
      t.response.body_error = t.body_failure.value_or(message);
    }
    return std::move(t.response);
  }
  // The deadline code is kept for stalls found by on_progress; a connect time-out is reported by
  // libcurl and comes out as unavailable.
  return general(t.timeout_message ? Code::kDeadlineExceeded : Code::kUnavailable, std::move(message));
}

HttpAgent& s3_http_agent() {
  // Never destroyed: other threads may still be sending when the process ends.
  static HttpAgent* agent = new HttpAgent(AgentOptions{});
  return *agent;
}

HttpAgent& metadata_lookup_agent() {
  static HttpAgent* agent = new HttpAgent(AgentOptions{std::chrono::milliseconds(500),
                                                       std::chrono::milliseconds(1200),
                                                       std::chrono::milliseconds(1200), 2, 2});
  return *agent;
}

namespace testing {
// Each send copies the path, so a change applies from the next request's TLS handshake. A reused
// connection does no new one.
void set_extra_ca_file(std::string path) {
  std::lock_guard<std::mutex> lock(ca_mutex());
  extra_ca_path() = std::move(path);
}
}  // namespace testing

}  // namespace tolvo::bridge
