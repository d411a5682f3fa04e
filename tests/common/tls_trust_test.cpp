// TLS peers checked against the client's one CA store, on real TLS servers on
// loopback, each signed by a private CA made when it starts: one whose CA the
// client is given as its extra CA file, one whose CA is in no store.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "common/http/connection_pool.h"
#include "common/http/curl_library.h"
#include "common/http/easy_setup.h"
#include "common/http/exchange.h"
#include "common/http/extra_ca.h"
#include "common/http/transfer_loop.h"
#include "common/http_client.h"
#include "tests/support/fault_server.h"
#include "tests/support/result_matchers.h"

namespace tolvo::common {
namespace {

using test_support::ErrorIs;
using test_support::FaultServer;
using test_support::IsOk;

struct Discard : HttpResponseHandler {
  Status on_head(const HttpResponseHead&) override { return {}; }
  Status on_body(std::span<const char>) override { return {}; }
};

std::size_t object_count(X509_STORE* store) {
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

class TlsTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (auto* server : {&trusted_, &stranger_}) {
      auto started = FaultServer::start({.tls = true});
      ASSERT_TRUE(started) << started.error().message;
      server->emplace(std::move(*started));
    }
  }
  void SetUp() override { ASSERT_TRUE(trusted_ && stranger_) << "the TLS servers did not start"; }
  static void TearDownTestSuite() {
    trusted_.reset();
    stranger_.reset();
  }

  // No idle connection is kept, so every request makes a new TLS context.
  static HttpClientOptions fresh_connections(std::optional<std::filesystem::path> extra_ca) {
    return {.total_timeout = std::chrono::seconds(20), .extra_ca_file = std::move(extra_ca), .max_idle_total = 0};
  }
  static std::size_t requests_seen(const FaultServer& server) { return server.requests().value().size(); }

  static inline std::optional<FaultServer> trusted_;
  static inline std::optional<FaultServer> stranger_;
};

TEST_F(TlsTrust, OnlyTheSystemsRootsAndTheExtraCaAreTrusted) {
  const std::string port = std::to_string(trusted_->port());
  const std::filesystem::path ca = trusted_->ca_file();
  const std::filesystem::path own_certificate = ca.parent_path() / "server.pem";
  struct Case {
    const char* what;
    std::optional<std::filesystem::path> extra_ca;
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"signed by the extra CA, by address", ca, trusted_->url("/a"), true},
      {"signed by the extra CA, by name", ca, "https://localhost:" + port + "/b", true},
      {"certificate for other names", ca, "https://elsewhere.localhost:" + port + "/c", false},
      {"signed by a CA in no store", ca, stranger_->url("/d"), false},
      {"extra CA not configured", std::nullopt, trusted_->url("/e"), false},
      // libcurl lets a chain end at any certificate its store holds; so does ours.
      {"the server's own certificate as the extra CA", own_certificate, trusted_->url("/f"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FaultServer& server = c.url.find(port) != std::string::npos ? *trusted_ : *stranger_;
    const std::size_t before = requests_seen(server);
    auto client = HttpClient::create(fresh_connections(c.extra_ca));
    ASSERT_THAT(client, IsOk());
    Discard sink;
    HttpSendDetail detail;
    auto head = client->send({.method = "GET", .url = c.url}, sink, nullptr, &detail);
    if (c.accepted) {
      ASSERT_THAT(head, IsOk());
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(requests_seen(server), before + 1);
    } else {
      EXPECT_THAT(head, ErrorIs(Code::kUnauthenticated));
      EXPECT_TRUE(detail.connecting);
      EXPECT_EQ(requests_seen(server), before) << "a request went to an unverified peer";
    }
  }
}

TEST_F(TlsTrust, ManyConnectionsAtOnceFromSeveralThreadsAllVerify) {
  auto client = HttpClient::create(fresh_connections(trusted_->ca_file()));
  ASSERT_THAT(client, IsOk());
  constexpr int kThreads = 8;
  constexpr int kEach = 8;
  // All threads start together, so the first connections race for the one
  // store while it is built.
  std::barrier start(kThreads);
  std::atomic<int> accepted{0}, refused{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const bool to_trusted = (t + i) % 2 == 0;
        Discard sink;
        auto head = client->send({.method = "GET", .url = (to_trusted ? *trusted_ : *stranger_).url("/x")}, sink);
        if (to_trusted && head && head->status == 200) {
          ++accepted;
        } else if (!to_trusted && !head && head.error().code == Code::kUnauthenticated) {
          ++refused;
        } else {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(accepted.load(), kThreads * kEach / 2);
  EXPECT_EQ(refused.load(), kThreads * kEach / 2);
  EXPECT_EQ(client->idle_count(), 0u);
}

// What the store relies on in libcurl: told of no CA file, it loads none for
// a connection (the context's own store stays empty), and the peer is
// verified against the store the context callback gave it.
struct Seen {
  X509_STORE* ours = nullptr;
  int contexts = 0;
  bool verified_against_ours = false;
  std::size_t loaded_by_libcurl = 0;  // certificates in the context's own store
};

int recording_verify(X509_STORE_CTX* store_ctx, void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  seen->verified_against_ours = X509_STORE_CTX_get0_store(store_ctx) == seen->ours;
  seen->loaded_by_libcurl = object_count(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl)));
  return X509_verify_cert(store_ctx);
}

struct RecordingTrust {
  http::TrustStore* trust = nullptr;
  Seen seen;
};

CURLcode recording_context(CURL* easy, void* ssl_ctx, void* userdata) noexcept {
  auto* r = static_cast<RecordingTrust*>(userdata);
  ++r->seen.contexts;
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &recording_verify, &r->seen);
  return http::use_trust_store(easy, ssl_ctx, r->trust);
}

TEST_F(TlsTrust, LibcurlLoadsNoCaOfItsOwnAndVerifiesAgainstTheStoreGiven) {
  auto roots = http::libcurl_ca_locations();
  ASSERT_THAT(roots, IsOk());
  auto extra = http::load_pem_certificates(trusted_->ca_file());
  ASSERT_THAT(extra, IsOk());
  http::ClientSettings settings{{}, http::TrustStore(std::move(*roots), std::move(*extra))};
  auto ours = settings.trust.get();
  ASSERT_THAT(ours, IsOk());
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    // A pool of its own each time: a new connection, and no TLS session from
    // the last one to resume without verifying the peer.
    http::ConnectionPool pool(0, 0);
    const HttpRequest request{.method = "GET", .url = trusted_->url("/raw")};
    auto taken = pool.take(request.url);
    ASSERT_THAT(taken, IsOk());
    CURL* easy = (*taken)->easy.get();
    Discard sink;
    http::Exchange exchange;
    exchange.request = &request;
    exchange.handler = &sink;
    exchange.easy = easy;
    ASSERT_THAT(http::set_up_easy(easy, request, nullptr, settings, exchange), IsOk());
    // The client's own set-up, with a look at the context on the way.
    RecordingTrust recording{.trust = &settings.trust, .seen = {.ours = *ours}};
    const http::CurlApi& api = http::libcurl();
    ASSERT_EQ(api.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &recording_context), CURLE_OK);
    ASSERT_EQ(api.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&recording)), CURLE_OK);
    const http::LoopOutcome outcome = http::run_transfer(**taken, exchange, nullptr);
    http::detach_request(easy);
    ASSERT_TRUE(outcome.finished);
    ASSERT_EQ(outcome.rc, CURLE_OK) << exchange.errbuf;
    EXPECT_EQ(recording.seen.contexts, 1);
    EXPECT_TRUE(recording.seen.verified_against_ours);
    EXPECT_EQ(recording.seen.loaded_by_libcurl, 0u) << "libcurl parsed a CA file of its own for this connection";
  }
}

// Certificates in a PEM file, counted by their armour lines.
std::size_t pem_certificates_in(const std::string& path) {
  const std::string text = read_file(path).value();
  std::size_t n = 0;
  for (std::size_t at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(TlsTrust, StoreHoldsLibcurlsRootsAndTheExtraCasBuiltOnce) {
  auto roots = http::libcurl_ca_locations();
  ASSERT_THAT(roots, IsOk());
  ASSERT_FALSE(roots->file.empty()) << "this libcurl names no CA file";
  const std::size_t system_roots = pem_certificates_in(roots->file);
  ASSERT_GT(system_roots, 0u);

  auto extra = http::load_pem_certificates(trusted_->ca_file());
  ASSERT_THAT(extra, IsOk());
  http::TrustStore trust(*roots, std::move(*extra));
  auto store = trust.get();
  ASSERT_THAT(store, IsOk());
  EXPECT_EQ(object_count(*store), system_roots + 1);
  EXPECT_EQ(trust.get().value(), *store);

  // A roots file that cannot be read fails the build, and nothing half-built
  // is kept for later calls.
  http::TrustStore broken({.file = "/nonexistent/ca-bundle.crt", .folder = roots->folder}, {});
  for (int call = 0; call < 2; ++call) {
    EXPECT_THAT(broken.get(), ErrorIs(Code::kUnavailable, ::testing::HasSubstr("/nonexistent/ca-bundle.crt")));
  }
}

}  // namespace
}  // namespace tolvo::common
