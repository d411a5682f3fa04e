#include "common/http/curl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tolvo::common::http {
namespace {

std::string dl_error_text() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// Fills one slot of the table; false (with the message in `error`) when the
// library lacks the function.
template <class Fn>
bool find(void* handle, const char* file, const char* name, Fn& slot, std::optional<Error>& error) {
  if (error) return false;
  dlerror();  // a stale message must not be mistaken for this look-up's
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = Error{Code::kUnavailable, std::string(file) + " lacks " + name + ": " + dl_error_text()};
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

Result<const CurlApi*> open_and_set_up() {
  // Left open on purpose (no destructor at exit): see process_curl().
  static const auto* const library = new Result<CurlLibrary>(CurlLibrary::open(kCurlLibraryFile));
  if (!*library) return std::unexpected(library->error());
  const CurlApi& api = (*library)->api();
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail(Code::kInternal, std::string("libcurl initialisation failed: ") + api.easy_strerror(rc));
  }
  return &api;
}

}  // namespace

void CurlLibrary::Close::operator()(void* handle) const noexcept { dlclose(handle); }

Result<CurlLibrary> CurlLibrary::open(const char* file) {
  std::unique_ptr<void, Close> handle(dlopen(file, RTLD_NOW | RTLD_LOCAL));
  if (!handle) return fail(Code::kUnavailable, std::string(file) + " could not be loaded: " + dl_error_text());
  auto api = std::make_unique<CurlApi>();
  void* h = handle.get();
  std::optional<Error> error;
  find(h, file, "curl_global_init", api->global_init, error);
  find(h, file, "curl_easy_strerror", api->easy_strerror, error);
  find(h, file, "curl_multi_strerror", api->multi_strerror, error);
  find(h, file, "curl_easy_init", api->easy_init, error);
  find(h, file, "curl_easy_cleanup", api->easy_cleanup, error);
  find(h, file, "curl_easy_reset", api->easy_reset, error);
  find(h, file, "curl_easy_setopt", api->easy_setopt, error);
  find(h, file, "curl_easy_getinfo", api->easy_getinfo, error);
  find(h, file, "curl_multi_init", api->multi_init, error);
  find(h, file, "curl_multi_cleanup", api->multi_cleanup, error);
  find(h, file, "curl_multi_setopt", api->multi_setopt, error);
  find(h, file, "curl_multi_add_handle", api->multi_add_handle, error);
  find(h, file, "curl_multi_remove_handle", api->multi_remove_handle, error);
  find(h, file, "curl_multi_perform", api->multi_perform, error);
  find(h, file, "curl_multi_poll", api->multi_poll, error);
  find(h, file, "curl_multi_wakeup", api->multi_wakeup, error);
  find(h, file, "curl_multi_info_read", api->multi_info_read, error);
  find(h, file, "curl_share_init", api->share_init, error);
  find(h, file, "curl_share_cleanup", api->share_cleanup, error);
  find(h, file, "curl_share_setopt", api->share_setopt, error);
  find(h, file, "curl_slist_append", api->slist_append, error);
  find(h, file, "curl_slist_free_all", api->slist_free_all, error);
  if (error) return std::unexpected(std::move(*error));
  return CurlLibrary(std::move(handle), std::move(api));
}

const Result<const CurlApi*>& process_curl() {
  static const Result<const CurlApi*> loaded = open_and_set_up();
  return loaded;
}

const CurlApi& libcurl() noexcept {
  const auto& loaded = process_curl();
  // Unreachable through a client: none is built without the library.
  if (!loaded) std::abort();
  return **loaded;
}

}  // namespace tolvo::common::http
