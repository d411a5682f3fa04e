// NSFileProviderReplicatedExtension: the entry points through which the
// framework (the host here) drives the extension object of one domain.
//
// The host creates the object on the main thread and may call the entry
// points on any thread. Each entry point that returns a progress object
// returns it at once and calls its completion handler exactly once, later,
// from a thread of the extension's choosing; progress objects change on the
// main thread only, so the host keeps the main queue running
// (main_queue_pump.h) until every handler has been called.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/fileprovider/file_provider_enumerator.h"
#include "platform/fileprovider/file_provider_item.h"
#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/ns_error.h"
#include "platform/fileprovider/ns_progress.h"

namespace tolvo::platform::fileprovider {

class NSFileProviderReplicatedExtension {
 public:
  using ItemCompletion =
      std::function<void(std::shared_ptr<NSFileProviderItem>, std::optional<NSError>)>;
  // The local file with the contents, the item, or an error.
  using FetchCompletion = std::function<void(std::optional<std::filesystem::path>,
                                             std::shared_ptr<NSFileProviderItem>, std::optional<NSError>)>;
  // The item, the fields still to be changed, whether the framework should
  // fetch the contents again, or an error.
  using MutationCompletion = std::function<void(std::shared_ptr<NSFileProviderItem>, NSFileProviderItemFields,
                                                bool, std::optional<NSError>)>;
  using DeleteCompletion = std::function<void(std::optional<NSError>)>;

  virtual ~NSFileProviderReplicatedExtension() = default;

  virtual void invalidate() = 0;

  virtual std::shared_ptr<NSProgress> item(const NSFileProviderItemIdentifier& identifier,
                                           const NSFileProviderRequest& request,
                                           ItemCompletion completionHandler) = 0;

  virtual NSResult<std::shared_ptr<NSFileProviderEnumerator>> enumerator(
      const NSFileProviderItemIdentifier& containerItemIdentifier,
      const NSFileProviderRequest& request) = 0;

  virtual std::shared_ptr<NSProgress> fetchContents(
      const NSFileProviderItemIdentifier& itemIdentifier,
      const std::optional<NSFileProviderItemVersion>& requestedVersion,
      const NSFileProviderRequest& request, FetchCompletion completionHandler) = 0;

  virtual std::shared_ptr<NSProgress> createItem(
      const std::shared_ptr<NSFileProviderItem>& itemTemplate, NSFileProviderItemFields fields,
      const std::optional<std::filesystem::path>& url, NSFileProviderCreateItemOptions options,
      const NSFileProviderRequest& request, MutationCompletion completionHandler) = 0;

  virtual std::shared_ptr<NSProgress> modifyItem(
      const std::shared_ptr<NSFileProviderItem>& item, const NSFileProviderItemVersion& baseVersion,
      NSFileProviderItemFields changedFields, const std::optional<std::filesystem::path>& newContents,
      NSFileProviderModifyItemOptions options, const NSFileProviderRequest& request,
      MutationCompletion completionHandler) = 0;

  virtual std::shared_ptr<NSProgress> deleteItem(const NSFileProviderItemIdentifier& identifier,
                                                 const NSFileProviderItemVersion& baseVersion,
                                                 NSFileProviderDeleteItemOptions options,
                                                 const NSFileProviderRequest& request,
                                                 DeleteCompletion completionHandler) = 0;
};

}  // namespace tolvo::platform::fileprovider
