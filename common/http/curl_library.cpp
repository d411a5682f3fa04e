/*
 * Loads libcurl at run time and resolves the functions the HTTP client needs into a table of
 * pointers. CurlLibrary::open() loads a file and fills the table, failing if even one function is
 * absent. process_curl() does so once per process, runs libcurl's global set-up and keeps the
 * outcome. libcurl() then hands out the table, and may be called only where that outcome is a
 * success. The handle owners free through the same table, so it has to stay valid as long as any
 * handle exists.
 */
#include "common/http/curl_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tolvo::common::http {
namespace {

// dlerror() clears its message on being read, so a failure's text can be fetched only once; it is
// copied here at once.
std::string dl_error_text() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

// Fills one slot of the table, or sets `error` when the library lacks the
// function; after a first error the rest are not looked for.
template <class Fn>
void look_up(void* handle, const char* file, const char* name, Fn& slot, std::optional<Error>& error) {
  if (error) return;
  dlerror();  // a stale message must not be mistaken for this look-up's
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    error = Error{Code::kUnavailable, std::string(file) + " lacks " + name + ": " + dl_error_text()};
    return;
  }
  // The slot's type alone supplies the signature, so `name` must be the function that slot was
  // declared for.
  slot = reinterpret_cast<Fn>(symbol);
}

Result<const CurlApi*> open_and_set_up() {
  auto library = CurlLibrary::open(kCurlLibraryFile);
  if (!library) return std::unexpected(std::move(library.error()));
  // Left open on purpose, with no destructor to run at exit: see process_curl().
  static const CurlLibrary* const kept = new CurlLibrary(std::move(*library));
  const CurlApi& api = kept->api();
  // Must succeed before the table is handed out. It runs once, because the only caller is the
  // initialiser of a static in process_curl().
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail(Code::kInternal, std::string("libcurl initialisation failed: ") + api.easy_strerror(rc));
  }
  return &api;
}

}  // namespace

void CurlLibrary::Close::operator()(void* handle) const noexcept { dlclose(handle); }

Result<CurlLibrary> CurlLibrary::open(const char* file) {
  // RTLD_NOW resolves the library's own undefined functions here, so a gap fails this call and not
  // a later request. RTLD_LOCAL keeps its symbols from satisfying other libraries' references.
  std::unique_ptr<void, Close> handle(dlopen(file, RTLD_NOW | RTLD_LOCAL));
  if (!handle) return fail(Code::kUnavailable, std::string(file) + " could not be loaded: " + dl_error_text());
  auto api = std::make_unique<CurlApi>();
  void* h = handle.get();
  std::optional<Error> error;
  look_up(h, file, "curl_global_init", api->global_init, error);
  look_up(h, file, "curl_easy_strerror", api->easy_strerror, error);
  look_up(h, file, "curl_multi_strerror", api->multi_strerror, error);
  look_up(h, file, "curl_easy_init", api->easy_init, error);
  look_up(h, file, "curl_easy_cleanup", api->easy_cleanup, error);
  look_up(h, file, "curl_easy_reset", api->easy_reset, error);
  look_up(h, file, "curl_easy_setopt", api->easy_setopt, error);
  look_up(h, file, "curl_easy_getinfo", api->easy_getinfo, error);
  look_up(h, file, "curl_multi_init", api->multi_init, error);
  look_up(h, file, "curl_multi_cleanup", api->multi_cleanup, error);
  look_up(h, file, "curl_multi_setopt", api->multi_setopt, error);
  look_up(h, file, "curl_multi_add_handle", api->multi_add_handle, error);
  look_up(h, file, "curl_multi_remove_handle", api->multi_remove_handle, error);
  look_up(h, file, "curl_multi_perform", api->multi_perform, error);
  look_up(h, file, "curl_multi_poll", api->multi_poll, error);
  look_up(h, file, "curl_multi_wakeup", api->multi_wakeup, error);
  look_up(h, file, "curl_multi_info_read", api->multi_info_read, error);
  look_up(h, file, "curl_share_init", api->share_init, error);
  look_up(h, file, "curl_share_cleanup", api->share_cleanup, error);
  look_up(h, file, "curl_share_setopt", api->share_setopt, error);
  look_up(h, file, "curl_slist_append", api->slist_append, error);
  look_up(h, file, "curl_slist_free_all", api->slist_free_all, error);
  // Only the first missing function is reported. Returning here destroys `handle`, which closes
  // the library again.
  if (error) return std::unexpected(std::move(*error));
  // Handle and table move together, since the pointers are valid only while the library stays
  // loaded.
  return CurlLibrary(std::move(handle), std::move(api));
}

const Result<const CurlApi*>& process_curl() {
  // Concurrent first callers wait for a single attempt. A failure is kept as well: later calls
  // return the same error without trying again.
  static const Result<const CurlApi*> loaded = open_and_set_up();
  return loaded;
}

// Returns a plain reference and so cannot report a failed load; callers that need the error ask
// process_curl().
const CurlApi& libcurl() noexcept {
  const auto& loaded = process_curl();
  // Unreachable through a client: none is built without the library.
  if (!loaded) std::abort();
  return **loaded;
}

}  // namespace tolvo::common::http
