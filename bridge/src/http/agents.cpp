/*
 * Combines common HTTPS options with two sets of limits and builds one client from each. A client,
 * or the error from building it, is held in a function-local static, so the first call decides the
 * answer for all later ones. The storage time-out is an atomic that is read at that moment, so it
 * has to be stored before the first s3_http_agent call.
 */
#include "bridge/src/http/agents.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>

#include "bridge/src/core/environment.h"

namespace tolvo::bridge::http {
namespace {

using std::chrono::milliseconds;

constexpr char kUserAgent[] = "tolvo-fileprovider-bridge/1";
constexpr std::size_t kBodyPieceBytes = 262144;  // at most 256 KiB per body piece

common::HttpClientOptions base_options() {
  common::HttpClientOptions o;
  o.https_only = true;
  o.user_agent = kUserAgent;
  o.receive_buffer_bytes = kBodyPieceBytes;
  if (auto ca = core::env_read(common::kExtraCaFileEnv); ca && !ca->empty()) o.extra_ca_file = *ca;
  return o;
}

// Library start-up has to succeed before a client is created, and it runs under the environment
// lock. The client is moved to the heap and nothing here deletes it, so the returned pointer stays
// valid for every thread.
[[nodiscard]] common::Result<common::HttpClient*> build(const common::HttpClientOptions& options) {
  // Library start-up reads a few variables (and starts OpenSSL, which reads more).
  if (auto st = core::with_environment_locked([] { return common::init_http_library(); }); !st) {
    return std::unexpected(st.error());
  }
  auto client = common::HttpClient::create(options);
  if (!client) return std::unexpected(client.error());
  return new common::HttpClient(std::move(*client));
}

}  // namespace

common::ProxySettings proxy_settings_from_environment() {
  // A variable that is set but empty counts as unset: with https_proxy empty and HTTPS_PROXY
  // filled, the second one is used. When no name has a value the result is an empty string.
  auto first_set = [](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names) {
      if (auto v = core::env_read(name); v && !v->empty()) return *v;
    }
    return {};
  };
  return common::ProxySettings{first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
                               first_set({"no_proxy", "NO_PROXY"})};
}

// Read and write time-outs of the storage agent, until it is built.
static std::atomic<std::int64_t> g_storage_timeout_ms{120'000};

void set_storage_agent_timeouts(milliseconds read_and_write) { g_storage_timeout_ms = read_and_write.count(); }

common::HttpClientOptions storage_agent_options() {
  common::HttpClientOptions o = base_options();
  o.connect_timeout = milliseconds(10'000);
  o.read_timeout = milliseconds(g_storage_timeout_ms.load());
  o.write_timeout = milliseconds(g_storage_timeout_ms.load());
  o.max_idle_total = 16;
  o.max_idle_per_host = 8;
  return o;
}

common::HttpClientOptions lookup_agent_options() {
  common::HttpClientOptions o = base_options();
  o.connect_timeout = milliseconds(500);
  o.read_timeout = milliseconds(1200);
  o.write_timeout = milliseconds(1200);
  o.max_idle_total = 2;
  o.max_idle_per_host = 2;
  return o;
}

// Never destroyed: other threads may still be sending when the process ends.
common::Result<common::HttpClient*> s3_http_agent() {
  static const common::Result<common::HttpClient*> agent = build(storage_agent_options());
  return agent;
}

common::Result<common::HttpClient*> metadata_lookup_agent() {
  static const common::Result<common::HttpClient*> agent = build(lookup_agent_options());
  return agent;
}

}  // namespace tolvo::bridge::http
