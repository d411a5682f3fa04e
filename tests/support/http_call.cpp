/*
 * Performs one blocking HTTP exchange over a fresh libcurl easy handle and gathers the answer into
 * an HttpReply. http_call turns the HttpCall into curl options, and curl_easy_perform then calls
 * back: on_read pulls the request body out of an Upload, while on_header and on_write append to
 * the reply. The Upload, the reply and the header list are locals that the handle merely points
 * to, so they must stay in place until the transfer is over. Transport trouble ends up in
 * curl_code and curl_error of a returned reply.
 */
#include "tests/support/http_call.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

namespace tolvo::test_support {
namespace {

struct CurlFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
struct FileClose {
  // unique_ptr skips its deleter for a null pointer, so fclose, which does not accept null, runs
  // only for a file that was opened.
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Read position of one request body. A non-null file takes precedence over data; offset counts
// bytes taken from data only, as the FILE keeps its own position. Both sources are borrowed.
struct Upload {
  std::string_view data;
  std::size_t offset = 0;
  std::FILE* file = nullptr;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t room = size * count;
  if (upload->file != nullptr) {
    const std::size_t got = std::fread(buffer, 1, room, upload->file);
    // fread gives 0 at the end of the file and on an error alike. A plain 0 tells curl that the
    // body is complete, so an error has to become an abort.
    if (got == 0 && std::ferror(upload->file)) return CURL_READFUNC_ABORT;
    return got;
  }
  // With 10 bytes of data and room for 8, successive calls return 8, 2 and 0. offset never passes
  // data.size(), so the subtraction cannot wrap.
  const std::size_t n = std::min(room, upload->data.size() - upload->offset);
  std::copy_n(upload->data.data() + upload->offset, n, buffer);
  upload->offset += n;
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  } catch (...) {
    // No exception may cross curl's C frames. Returning fewer bytes than were offered makes curl
    // end the transfer with a write error.
    return 0;
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  try {
    auto* reply = static_cast<HttpReply*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      reply->headers.clear();  // a new response (after 100 Continue)
      return size * count;
    }
    const auto colon = line.find(':');
    // The blank line that closes the header block has no colon and is passed over. The full size
    // is still returned, since another count would abort the transfer.
    if (colon == std::string_view::npos) return size * count;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    reply->headers.emplace_back(std::move(name), std::string(value));
    return size * count;
  } catch (...) {
    return 0;
  }
}

void global_init() {
  static std::once_flag once;
  // Threads that make their first request together are held here until one of them has initialised
  // libcurl.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// on_header stored the names in lower case, so lowering the asked name makes the match
// case-insensitive. Of a header that came twice, the first value is returned.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [key, value] : headers) {
    if (key == lower) return value;
  }
  return std::nullopt;
}

common::Result<HttpReply> http_call(const HttpCall& call) {
  global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return common::fail(common::Code::kInternal, "curl_easy_init failed");
  CURL* h = curl.get();

  HttpReply reply;
  Upload upload{call.body, 0, nullptr};
  std::unique_ptr<std::FILE, FileClose> file;
  curl_off_t upload_size = static_cast<curl_off_t>(call.body.size());
  if (!call.body_file.empty()) {
    file.reset(std::fopen(call.body_file.c_str(), "rb"));
    if (!file) return common::fail(common::Code::kNotFound, "open " + call.body_file.string());
    upload.file = file.get();
    std::error_code ec;
    upload_size = static_cast<curl_off_t>(std::filesystem::file_size(call.body_file, ec));
  }
  const bool send_body =
      !call.body.empty() || file || call.method == "PUT" || call.method == "POST";

  curl_slist* raw_list = nullptr;
  bool has_expect = false;
  for (const auto& [name, value] : call.headers) {
    // curl drops a header given as a name and a bare colon; the semicolon form makes it send the
    // header with an empty value.
    std::string line = name + (value.empty() ? ";" : ": " + value);
    raw_list = curl_slist_append(raw_list, line.c_str());
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    has_expect = has_expect || lower == "expect";
  }
  // A test that wants 100-continue says so; otherwise do not wait for it.
  if (!has_expect) raw_list = curl_slist_append(raw_list, "Expect:");
  if (call.chunked) raw_list = curl_slist_append(raw_list, "Transfer-Encoding: chunked");
  std::unique_ptr<curl_slist, SlistFree> list(raw_list);

  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply);
  if (!call.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, call.ca_file.c_str());
  if (call.method == "HEAD") {
    // Setting only the method name would leave curl waiting for the body that a HEAD reply's
    // Content-Length announces.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    if (!call.chunked) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, upload_size);
    // An upload goes out as PUT unless told otherwise, so this puts the caller's method, such as
    // POST, in the request line.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(h);
  // Read before rc is looked at, so that a reply cut short still carries its status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  if (rc != CURLE_OK) {
    reply.curl_code = static_cast<int>(rc);
    reply.curl_error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  }
  return reply;
}

}  // namespace tolvo::test_support
