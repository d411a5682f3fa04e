// NSFileProviderEnumerator and the two observers through which it answers.
// The framework (the host here) calls the enumerator on threads of its
// choosing; an enumerator answers each request exactly once through the
// observer, before or after returning, ending with one of the finish calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fileprovider/file_provider_item.h"
#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/ns_error.h"

namespace tolvo::platform::fileprovider {

class NSFileProviderEnumerationObserver {
 public:
  virtual ~NSFileProviderEnumerationObserver() = default;
  virtual void didEnumerate(const std::vector<std::shared_ptr<NSFileProviderItem>>& updatedItems) = 0;
  // No next page: the enumeration is complete.
  virtual void finishEnumeratingUpTo(const std::optional<NSFileProviderPage>& nextPage) = 0;
  virtual void finishEnumeratingWithError(const NSError& error) = 0;
};

class NSFileProviderChangeObserver {
 public:
  virtual ~NSFileProviderChangeObserver() = default;
  virtual void didUpdate(const std::vector<std::shared_ptr<NSFileProviderItem>>& updatedItems) = 0;
  virtual void didDeleteItems(const std::vector<NSFileProviderItemIdentifier>& deletedItemIdentifiers) = 0;
  virtual void finishEnumeratingChanges(const NSFileProviderSyncAnchor& upToAnchor, bool moreComing) = 0;
  // NSFileProviderErrorSyncAnchorExpired makes the framework enumerate again.
  virtual void finishEnumeratingWithError(const NSError& error) = 0;
};

class NSFileProviderEnumerator {
 public:
  virtual ~NSFileProviderEnumerator() = default;
  virtual void invalidate() = 0;
  virtual void enumerateItems(const std::shared_ptr<NSFileProviderEnumerationObserver>& observer,
                              const NSFileProviderPage& page) = 0;
  virtual void enumerateChanges(const std::shared_ptr<NSFileProviderChangeObserver>& observer,
                                const NSFileProviderSyncAnchor& syncAnchor) = 0;
  virtual void currentSyncAnchor(
      std::function<void(std::optional<NSFileProviderSyncAnchor>)> completionHandler) = 0;
};

}  // namespace tolvo::platform::fileprovider
