// The enumerator of one container: its items come from the bridge's listing
// of the container's folder, in one page; its changes and sync anchors come
// from the in-memory change journal.
//
// Threads: the framework calls it on threads of its choosing. The listing
// blocks the calling thread while the bridge answers (it is not moved to a
// background queue); every method reports to its observer or handler before
// it returns. The enumerator holds nothing but its container identifier.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/fileprovider/file_provider_enumerator.h"

namespace tolvo::extension {

class TolvoEnumerator final : public platform::fileprovider::NSFileProviderEnumerator {
 public:
  // The working set lists the root folder. A container that is not a folder
  // (a file, the trash, an identifier that names nothing) ends every
  // enumeration with the File Provider error -1005.
  explicit TolvoEnumerator(platform::fileprovider::NSFileProviderItemIdentifier containerIdentifier)
      : containerIdentifier_(std::move(containerIdentifier)) {}

  [[nodiscard]] const platform::fileprovider::NSFileProviderItemIdentifier& containerIdentifier() const noexcept {
    return containerIdentifier_;
  }

  void invalidate() override;
  // The whole listing, whatever page is asked for; a failed listing ends
  // with the mapped error and reports nothing.
  void enumerateItems(const std::shared_ptr<platform::fileprovider::NSFileProviderEnumerationObserver>& observer,
                      const platform::fileprovider::NSFileProviderPage& page) override;
  // The journal's changes since the anchor. An anchor the journal cannot
  // answer truthfully ends with the sync-anchor-expired error (-1002), so
  // that the framework enumerates the container again.
  void enumerateChanges(const std::shared_ptr<platform::fileprovider::NSFileProviderChangeObserver>& observer,
                        const platform::fileprovider::NSFileProviderSyncAnchor& syncAnchor) override;
  void currentSyncAnchor(
      std::function<void(std::optional<platform::fileprovider::NSFileProviderSyncAnchor>)> completionHandler) override;

 private:
  platform::fileprovider::NSFileProviderItemIdentifier containerIdentifier_;
};

}  // namespace tolvo::extension
