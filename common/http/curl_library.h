// libcurl opened at run time. Linking it would make every start of the helper
// pay for the thirty-odd libraries it pulls in (TLS, LDAP, Kerberos, HTTP/2,
// ...) and their constructors, although most jobs never send a request; so
// the client reaches libcurl only through this table, filled the first time
// a client is built. Its headers stay in use for types and constants.
//
// Threads: process_curl() may be called from any thread, at once too; the
// library is opened and set up once. The table never changes afterwards.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "common/result.h"

namespace tolvo::common::http {

// The file opened: libcurl's soname, so any build of the same ABI serves.
inline constexpr const char* kCurlLibraryFile = "libcurl.so.4";

// libcurl's entry points the client calls. Each member has the type of the
// function it stands for; the setopt and getinfo ones stay variadic, so their
// arguments pass exactly as in a direct call.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

// One opened copy of a libcurl file and its table; the file is closed when
// the owner goes. Not set up (curl_global_init): process_curl() does that.
class CurlLibrary {
 public:
  // Opens `file` as dlopen(file, RTLD_NOW | RTLD_LOCAL) finds it and looks up
  // every entry point. Errors, both kUnavailable: "<file> could not be
  // loaded: <dlerror's text>", "<file> lacks <function>: <dlerror's text>".
  [[nodiscard]] static Result<CurlLibrary> open(const char* file);

  [[nodiscard]] const CurlApi& api() const { return *api_; }

 private:
  struct Close {
    void operator()(void* handle) const noexcept;
  };
  CurlLibrary(std::unique_ptr<void, Close> handle, std::unique_ptr<CurlApi> api)
      : handle_(std::move(handle)), api_(std::move(api)) {}

  std::unique_ptr<void, Close> handle_;
  // On the heap: a table handed out stays where it is when its owner moves.
  std::unique_ptr<CurlApi> api_;
};

// The process's libcurl: kCurlLibraryFile opened and curl_global_init run the
// first time; later calls return the first answer. Never closed, as other
// threads may still be sending when the process ends. Errors: those of
// CurlLibrary::open, and kInternal "libcurl initialisation failed: ...".
[[nodiscard]] const Result<const CurlApi*>& process_curl();

// The table of process_curl(), for code that runs only on behalf of a client
// already built (so the library is open). Anything else calls process_curl().
[[nodiscard]] const CurlApi& libcurl() noexcept;

}  // namespace tolvo::common::http
