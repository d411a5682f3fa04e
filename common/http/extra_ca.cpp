#include "common/http/extra_ca.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "common/atomic_file.h"

namespace tolvo::common::http {
namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};

}  // namespace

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

}  // namespace tolvo::common::http
