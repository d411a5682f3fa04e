#include "common/http/extra_ca.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/atomic_file.h"

namespace tolvo::common::http {
namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};

}  // namespace

Result<CaLocations> libcurl_ca_locations() {
  const auto& curl = process_curl();
  if (!curl) return std::unexpected(curl.error());
  const CurlApi& api = **curl;
  EasyPtr easy(api.easy_init());
  if (!easy) return fail(Code::kInternal, "libcurl easy handle could not be created");
  CaLocations where;
  // Asked of a handle nothing was set on, so the answers are libcurl's own
  // defaults; a libcurl built without one answers NULL (or does not know
  // the question) and loads none of that kind itself either.
  char* file = nullptr;
  if (api.easy_getinfo(easy.get(), CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) where.file = file;
  char* folder = nullptr;
  if (api.easy_getinfo(easy.get(), CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr) {
    where.folder = folder;
  }
  return where;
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

TrustStore::TrustStore(CaLocations roots, std::vector<X509Ptr> extra_cas)
    : roots_(std::move(roots)), extra_cas_(std::move(extra_cas)) {}

TrustStore::~TrustStore() = default;

Result<std::unique_ptr<X509_STORE, TrustStore::StoreFree>> TrustStore::build() const {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return fail(Code::kInternal, "CA store could not be created: out of memory");
  // The same calls, and the same refusals, as libcurl's own loading.
  if (!roots_.file.empty() && X509_STORE_load_file(store.get(), roots_.file.c_str()) != 1) {
    ERR_clear_error();
    return fail(Code::kUnavailable, "CA file could not be loaded: " + roots_.file);
  }
  if (!roots_.folder.empty() && X509_STORE_load_path(store.get(), roots_.folder.c_str()) != 1) {
    ERR_clear_error();
    return fail(Code::kUnavailable, "CA folder could not be used: " + roots_.folder);
  }
  for (const auto& cert : extra_cas_) {
    // A certificate the roots already hold is taken as added.
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      ERR_clear_error();
      return fail(Code::kInternal, "extra CA could not be added to the CA store");
    }
  }
  // libcurl sets these on the stores it fills for a verified peer; verifying
  // against ours must be neither stricter nor looser than against its own.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

Result<X509_STORE*> TrustStore::get() {
  std::lock_guard lock(mu_);
  if (!store_) {
    auto built = build();
    if (!built) return std::unexpected(built.error());
    store_ = std::move(*built);
  }
  return store_.get();
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* userdata) noexcept {
  try {
    auto store = static_cast<TrustStore*>(userdata)->get();
    if (!store) return CURLE_SSL_CACERT_BADFILE;
    // set1: the context holds a reference of its own.
    if (SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(ssl_ctx), *store) != 1) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CACERT_BADFILE;
  }
}

}  // namespace tolvo::common::http
