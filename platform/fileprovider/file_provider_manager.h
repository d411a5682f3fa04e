// NSFileProviderManager: the extension's way back to the framework for its
// domain, here to ask it to enumerate a container again.
//
// Linux has no File Provider daemon: the program that hosts the extension
// stands in its place and attaches a handler for a domain's signals. Without
// one, the domain has no manager, as when the system does not know it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/ns_error.h"

namespace tolvo::platform::fileprovider {

class NSFileProviderManager {
 public:
  using SignalCompletion = std::function<void(std::optional<NSError>)>;
  // The host's side: learns which container to enumerate again and answers
  // through the completion, now or later, from any thread.
  using SignalHandler =
      std::function<void(const NSFileProviderItemIdentifier& container, SignalCompletion completion)>;

  // NSFileProviderManager(for:): nothing when no host has attached the domain.
  [[nodiscard]] static std::shared_ptr<NSFileProviderManager> forDomain(
      const NSFileProviderDomain& domain);

  // Returns at once; the handler runs on a global queue and the completion
  // is called on whatever thread the host answers on.
  void signalEnumerator(const NSFileProviderItemIdentifier& containerItemIdentifier,
                        SignalCompletion completionHandler);

  [[nodiscard]] const NSFileProviderDomain& domain() const noexcept { return domain_; }

  // The host's side. Attaching replaces an earlier handler of the domain.
  static void attachDomain(const std::string& domainIdentifier, SignalHandler handler);
  static void detachDomain(const std::string& domainIdentifier);
  // The host's side: signals of any domain accepted by signalEnumerator()
  // whose handler has not returned yet. A host that is about to end waits
  // for 0 so that no signal it was sent goes unseen.
  [[nodiscard]] static std::size_t signalsInFlight() noexcept;

 private:
  NSFileProviderManager(NSFileProviderDomain domain, std::shared_ptr<const SignalHandler> handler)
      : domain_(std::move(domain)), handler_(std::move(handler)) {}

  NSFileProviderDomain domain_;
  std::shared_ptr<const SignalHandler> handler_;
};

}  // namespace tolvo::platform::fileprovider
