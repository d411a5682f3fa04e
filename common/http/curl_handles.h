// Owners of libcurl's and OpenSSL's handles for the HTTP client: every handle
// is freed by its owner, whatever path a request takes. libcurl's handles
// exist only once the library is open, so their owners free them through its
// table.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <memory>

#include "common/http/curl_library.h"

namespace tolvo::common::http {

struct CurlEasyFree {
  void operator()(CURL* h) const noexcept { libcurl().easy_cleanup(h); }
};
struct CurlMultiFree {
  void operator()(CURLM* h) const noexcept { libcurl().multi_cleanup(h); }
};
struct CurlShareFree {
  void operator()(CURLSH* h) const noexcept { libcurl().share_cleanup(h); }
};
struct CurlSlistFree {
  void operator()(curl_slist* l) const noexcept { libcurl().slist_free_all(l); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};

using EasyPtr = std::unique_ptr<CURL, CurlEasyFree>;
using MultiPtr = std::unique_ptr<CURLM, CurlMultiFree>;
using SharePtr = std::unique_ptr<CURLSH, CurlShareFree>;
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

}  // namespace tolvo::common::http
