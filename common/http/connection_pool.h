// Idle connections kept for reuse. A connection here is one easy handle in a
// multi handle of its own that caches at most one live connection: taking it
// back for the same scheme, host and port reuses that connection (and its TLS
// session) without a new handshake. All connections of a pool share one DNS
// cache and TLS session cache. Thread-safe; each connection is used by one
// request at a time.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/http/curl_handles.h"
#include "common/result.h"

namespace tolvo::common::http {

struct Connection {
  MultiPtr multi;
  EasyPtr easy;
  std::string key;  // scheme://host:port it last talked to
};

class ConnectionPool {
 public:
  ConnectionPool(std::size_t max_idle_total, std::size_t max_idle_per_host);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // The most recently idle connection for the URL's scheme, host and port, or
  // a new one. Errors: kInternal when libcurl cannot make the handles.
  [[nodiscard]] Result<std::unique_ptr<Connection>> take(std::string_view url);
  // Keeps the connection for reuse, dropping the oldest idle ones beyond the
  // limits (per host first, then in all).
  void give_back(std::unique_ptr<Connection> connection);
  [[nodiscard]] std::size_t idle_count() const;

 private:
  struct Locks {
    std::array<std::mutex, CURL_LOCK_DATA_LAST> by_data;
  };
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept;
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept;

  std::size_t max_idle_total_;
  std::size_t max_idle_per_host_;
  std::unique_ptr<Locks> locks_;  // declared before share_: outlives it
  SharePtr share_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Connection>> idle_;  // oldest first
};

// "scheme://host:port" of a URL, lower-cased, for matching idle connections.
[[nodiscard]] std::string connection_key(std::string_view url);

}  // namespace tolvo::common::http
