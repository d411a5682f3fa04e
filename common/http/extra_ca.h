// Whom a client's TLS peers are checked against: the roots libcurl itself
// would load (its built-in CA file and folder) plus the test seam's private
// certificate authorities, in one OpenSSL store per client.
//
// Why one store: libcurl would otherwise read and parse the whole CA bundle
// into a fresh store for every new connection (its own CA cache lives in a
// multi handle, and each of our connections has a multi handle of its own),
// and that parsing serialises on OpenSSL's locks when many connections open
// at once. The store is built once, on the first TLS context, and every new
// context takes a reference to it as the store its peer is verified against
// (SSL_CTX_set1_verify_cert_store), so a context that outlives the client's
// last request still holds a valid store.
//
// Why the verify store and not the context's own (SSL_CTX_set1_cert_store):
// libcurl 7.88 fills the context's own store after the context callback has
// run, not before as its manual reads: it loads its CA file into it and sets
// verification flags on it, for every connection. On a shared store those
// would be writes from every connecting thread at once. The verify store is
// left alone, and the context's own one stays empty and is never consulted.
//
// Why per client, not per process: which CAs are trusted is a client option
// (the extra CA file), so the client owns the store and nothing global has
// to outlive the threads still sending at exit. The programs build one or
// two clients per process, so the bundle is still parsed once or twice.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/http/curl_handles.h"
#include "common/result.h"

namespace tolvo::common::http {

// Where libcurl finds its trusted roots; empty: none of that kind.
struct CaLocations {
  std::string file;    // a bundle of PEM certificates (CURLOPT_CAINFO)
  std::string folder;  // hashed certificate names, looked up as needed (CURLOPT_CAPATH)
};

// The locations libcurl uses when none are set (CURLINFO_CAINFO and
// CURLINFO_CAPATH of a fresh handle). Opens libcurl when nothing has yet.
// Errors: those of process_curl(), kInternal when libcurl cannot make a
// handle.
[[nodiscard]] Result<CaLocations> libcurl_ca_locations();

// Every certificate of the file. Errors: "read extra CA file failed: " and the
// system's text, or "... no certificate in <path>" (kInvalidArgument).
[[nodiscard]] Result<std::vector<X509Ptr>> load_pem_certificates(const std::filesystem::path& path);

class TrustStore {
 public:
  TrustStore(CaLocations roots, std::vector<X509Ptr> extra_cas);
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  ~TrustStore();

  // The store, built on the first call: the roots, then the extra CAs, with
  // the verification flags libcurl sets on its own stores (issuers from the
  // store first; an intermediate in the store may end a chain). Any thread;
  // callers that meet a build under way wait for it. A failed build is not
  // kept, the next call tries again. The pointer stays the client's: a
  // holder takes its own reference. Errors: kUnavailable "CA file could not
  // be loaded: <path>" or "CA folder could not be used: <path>", kInternal.
  [[nodiscard]] Result<X509_STORE*> get();

 private:
  struct StoreFree {
    void operator()(X509_STORE* s) const noexcept { X509_STORE_free(s); }
  };
  [[nodiscard]] Result<std::unique_ptr<X509_STORE, StoreFree>> build() const;

  const CaLocations roots_;
  const std::vector<X509Ptr> extra_cas_;
  std::mutex mu_;
  std::unique_ptr<X509_STORE, StoreFree> store_;  // set once, under mu_
};

// CURLOPT_SSL_CTX_FUNCTION; `userdata` is the TrustStore, which must outlive
// every request made with it. Makes the client's store the one the new
// context verifies its peer against. The handle should have CURLOPT_CAINFO
// and CURLOPT_CAPATH unset, or libcurl still parses its own CA file for each
// connection (into a store nothing reads). CURLE_SSL_CACERT_BADFILE when the
// store cannot be built: the request fails as it would with libcurl's own CA
// file missing.
CURLcode use_trust_store(CURL* easy, void* ssl_ctx, void* userdata) noexcept;

}  // namespace tolvo::common::http
