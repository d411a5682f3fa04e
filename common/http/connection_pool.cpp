/*
 * Lends out pairs of libcurl handles by scheme, host and port, and keeps returned ones so that a
 * later request can reuse their connection. take() moves a match out of the idle deque or makes a
 * new pair, which belongs to the caller until give_back() stores it and evicts older ones. mu_
 * guards the deque, while libcurl guards the shared caches by calling back into a separate set of
 * mutexes. The pool must outlive the connections it lends, as their easy handles refer to its
 * share.
 */
#include "common/http/connection_pool.h"

#include <vector>

#include "common/http/curl_library.h"
#include "common/text.h"

namespace tolvo::common::http {

// A default port is not filled in, so a URL that spells it out and one that omits it get different
// keys.
std::string connection_key(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return ascii_lower(url);
  const std::size_t host_start = scheme_end + 3;
  std::size_t host_end = url.find_first_of("/?#", host_start);
  if (host_end == std::string_view::npos) host_end = url.size();
  std::string_view authority = url.substr(host_start, host_end - host_start);
  // Drops user name and password. Searching for the last '@' copes with one inside the password.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return ascii_lower(url.substr(0, host_start)) + ascii_lower(authority);
}

ConnectionPool::ConnectionPool(std::size_t max_idle_total, std::size_t max_idle_per_host)
    : max_idle_total_(max_idle_total), max_idle_per_host_(max_idle_per_host), locks_(std::make_unique<Locks>()) {
  const CurlApi& api = libcurl();
  share_.reset(api.share_init());
  // Without a share the pool still works; connections then use caches of their own.
  if (share_) {
    api.share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &ConnectionPool::lock);
    api.share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &ConnectionPool::unlock);
    api.share_setopt(share_.get(), CURLSHOPT_USERDATA, locks_.get());
    api.share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    api.share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

ConnectionPool::~ConnectionPool() {
  // Connections first: their handles refer to the share.
  idle_.clear();
}

// One mutex per kind of data, so DNS and TLS session access do not block each other. The access
// kind is ignored: readers lock exclusively too.
void ConnectionPool::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
  static_cast<Locks*>(user)->by_data[static_cast<std::size_t>(data)].lock();
}

void ConnectionPool::unlock(CURL*, curl_lock_data data, void* user) noexcept {
  static_cast<Locks*>(user)->by_data[static_cast<std::size_t>(data)].unlock();
}

Result<std::unique_ptr<Connection>> ConnectionPool::take(std::string_view url) {
  std::string key = connection_key(url);
  {
    std::lock_guard lock(mu_);
    // Searches from the newest end, where a connection is least likely to have been closed by the
    // server for idleness.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->key == key) {
        std::unique_ptr<Connection> found = std::move(*it);
        // A reverse iterator's base() lies one past its element, so the next one's base() is the
        // element to erase.
        idle_.erase(std::next(it).base());
        return found;
      }
    }
  }
  auto connection = std::make_unique<Connection>();
  connection->key = std::move(key);
  const CurlApi& api = libcurl();
  connection->multi.reset(api.multi_init());
  if (!connection->multi) return fail(Code::kInternal, "libcurl multi handle could not be created");
  connection->easy.reset(api.easy_init());
  if (!connection->easy) return fail(Code::kInternal, "libcurl easy handle could not be created");
  // One live connection per handle pair: the pool, not libcurl, decides how
  // many stay open.
  api.multi_setopt(connection->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
  if (share_) api.easy_setopt(connection->easy.get(), CURLOPT_SHARE, share_.get());
  return connection;
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
  std::vector<std::unique_ptr<Connection>> dropped;  // closed outside the lock
  // Declared after `dropped` and so destroyed before it: the mutex is free again by the time
  // evicted connections close.
  std::lock_guard lock(mu_);
  // Copied because the next line moves the connection away.
  const std::string key = connection->key;
  idle_.push_back(std::move(connection));
  std::size_t same = 0;
  for (const auto& c : idle_) same += c->key == key ? 1 : 0;
  // Walks from the oldest. With a limit of 2 and three of this key, the first match goes and the
  // one just returned, at the back, stays.
  for (auto it = idle_.begin(); same > max_idle_per_host_ && it != idle_.end();) {
    if ((*it)->key == key) {
      dropped.push_back(std::move(*it));
      it = idle_.erase(it);
      --same;
    } else {
      ++it;
    }
  }
  while (idle_.size() > max_idle_total_) {
    dropped.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace tolvo::common::http
