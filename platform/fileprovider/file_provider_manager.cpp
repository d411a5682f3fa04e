/*
 * Keeps a process-wide table from domain identifier to signal handler, and a count of signals
 * still being handled. attachDomain fills the table, forDomain hands out a manager that shares the
 * handler found there, and signalEnumerator runs that handler on a global queue. A manager keeps
 * its handler, so detaching or replacing the domain affects only later forDomain calls.
 */
#include "platform/fileprovider/file_provider_manager.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "platform/fileprovider/dispatch_queue.h"

namespace tolvo::platform::fileprovider {
namespace {

std::mutex& domains_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, std::shared_ptr<const NSFileProviderManager::SignalHandler>, std::less<>>&
domains() {
  // Never freed, so the table still exists for calls made while the process is ending.
  static auto* table =
      new std::map<std::string, std::shared_ptr<const NSFileProviderManager::SignalHandler>, std::less<>>;
  return *table;
}

std::atomic<std::size_t>& in_flight() {
  static std::atomic<std::size_t> count{0};
  return count;
}

}  // namespace

std::shared_ptr<NSFileProviderManager> NSFileProviderManager::forDomain(
    const NSFileProviderDomain& domain) {
  std::shared_ptr<const SignalHandler> handler;
  {
    // The lock covers the lookup only; handlers run without it and may themselves attach or detach
    // domains.
    std::lock_guard<std::mutex> lock(domains_mutex());
    const auto it = domains().find(domain.identifier);
    if (it == domains().end()) return nullptr;
    handler = it->second;
  }
  return std::shared_ptr<NSFileProviderManager>(new NSFileProviderManager(domain, std::move(handler)));
}

void NSFileProviderManager::signalEnumerator(const NSFileProviderItemIdentifier& containerItemIdentifier,
                                             SignalCompletion completionHandler) {
  // Counted before queuing, so a host cannot read 0 while an accepted signal still waits in the
  // queue.
  ++in_flight();
  // The block captures the handler and the container, not this, so the manager may be released
  // before it runs.
  DispatchQueue::global(DispatchQoS::utility)
      .async([handler = handler_, container = containerItemIdentifier,
              completion = std::move(completionHandler)]() mutable {
        (*handler)(container, std::move(completion));
        --in_flight();
      });
}

std::size_t NSFileProviderManager::signalsInFlight() noexcept { return in_flight().load(); }

void NSFileProviderManager::attachDomain(const std::string& domainIdentifier, SignalHandler handler) {
  auto shared = std::make_shared<const SignalHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(domains_mutex());
  domains().insert_or_assign(domainIdentifier, std::move(shared));
}

void NSFileProviderManager::detachDomain(const std::string& domainIdentifier) {
  std::lock_guard<std::mutex> lock(domains_mutex());
  const auto it = domains().find(domainIdentifier);
  if (it != domains().end()) domains().erase(it);
}

}  // namespace tolvo::platform::fileprovider
