/*
 * Answers the framework's requests for a container's contents, its changes and the current sync
 * anchor. Listings come from the bridge and changes from the journal; both are turned into
 * provider items and handed to the observer before the call returns. Each enumeration ends with
 * exactly one finish call, either with an error or after its results. An identifier that does not
 * decode to a folder ends in the error path, except that the working set is accepted for changes.
 */
#include "extension/tolvo_enumerator.h"

#include <vector>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "extension/brask_bridge.h"
#include "extension/change_journal.h"
#include "extension/extension_logger.h"
#include "extension/file_provider_error_mapping.h"
#include "extension/tolvo_file_provider_item.h"
#include "extension/tolvo_identifier.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

void log_enumerate(const std::string& text) { TolvoExtensionLogger::log(text, "enumerate"); }

std::vector<std::shared_ptr<fp::NSFileProviderItem>> items_of(const std::vector<ItemMetaPayload>& records) {
  std::vector<std::shared_ptr<fp::NSFileProviderItem>> items;
  items.reserve(records.size());
  for (const auto& meta : records) items.push_back(std::make_shared<TolvoFileProviderItem>(meta));
  return items;
}

// The journal files a change under the container identifier the item's
// record carries (the root container for the root, a folder identifier in
// its one spelling); the same container asked for under another name ("root",
// a folder identifier with slashes around its path) must find those changes.
fp::NSResult<fp::NSFileProviderItemIdentifier> journalContainer(const fp::NSFileProviderItemIdentifier& identifier) {
  // The working set is no folder and would not go through the folder decoding below, so its
  // identifier is used as the journal key unchanged.
  if (identifier == fp::NSFileProviderWorkingSetContainerItemIdentifier) return identifier;
  auto folder = TolvoIdentifier::decodeFolder(identifier);
  if (!folder) return std::unexpected(folder.error());
  // Rebuilding the identifier from the decoded folder gives all spellings of one container the
  // same key.
  return TolvoIdentifier::directoryIdentifier(*folder);
}

}  // namespace

// Nothing to cancel: no enumeration leaves work running after its call has returned.
void TolvoEnumerator::invalidate() {}

void TolvoEnumerator::enumerateItems(const std::shared_ptr<fp::NSFileProviderEnumerationObserver>& observer,
                                     const fp::NSFileProviderPage& /*page*/) {
  const std::string path = TolvoIdentifier::path(containerIdentifier_);
  log_enumerate("enumerateItems begin container=" + path);
  auto listing = [&]() -> fp::NSResult<std::vector<ItemMetaPayload>> {
    // Only the success of the decoding matters here; the request uses path. Checking first means a
    // malformed identifier fails without a request being sent.
    if (auto folder = TolvoIdentifier::decodeFolder(containerIdentifier_); !folder) {
      return std::unexpected(folder.error());
    }
    return BraskBridge::callSingleArg<std::vector<ItemMetaPayload>>(path, "list_items", &list_items);
  }();
  if (!listing) {
    log_enumerate("enumerateItems failed container=" + path + " error=" + listing.error().localizedDescription());
    observer->finishEnumeratingWithError(tolvoFileProviderError(listing.error(), fp::NSFileProviderErrorServerUnreachable));
    return;
  }
  observer->didEnumerate(items_of(*listing));
  // The whole listing goes out in one batch, whatever page was asked for; no next page is given,
  // which tells the framework that the listing is complete.
  observer->finishEnumeratingUpTo(std::nullopt);
  log_enumerate("enumerateItems ok container=" + path + " count=" + std::to_string(listing->size()));
}

void TolvoEnumerator::enumerateChanges(const std::shared_ptr<fp::NSFileProviderChangeObserver>& observer,
                                       const fp::NSFileProviderSyncAnchor& syncAnchor) {
  const std::string path = TolvoIdentifier::path(containerIdentifier_);
  auto changes = [&]() -> fp::NSResult<TolvoEnumeratedChanges> {
    // The journal is asked with the normalised identifier, while the log lines use the readable
    // path.
    auto container = journalContainer(containerIdentifier_);
    if (!container) return std::unexpected(container.error());
    return TolvoChangeJournal::changes(*container, syncAnchor);
  }();
  if (!changes) {
    log_enumerate("enumerateChanges failed container=" + path + " error=" + changes.error().localizedDescription());
    observer->finishEnumeratingWithError(tolvoFileProviderError(changes.error(), fp::NSFileProviderErrorServerUnreachable));
    return;
  }
  log_enumerate("enumerateChanges requested container=" + path + " updated=" +
                std::to_string(changes->updatedItems.size()) + " deleted=" +
                std::to_string(changes->deletedIdentifiers.size()));
  // Empty groups are skipped, so with no changes the observer gets just the finish call and its
  // anchor.
  if (!changes->updatedItems.empty()) observer->didUpdate(items_of(changes->updatedItems));
  if (!changes->deletedIdentifiers.empty()) observer->didDeleteItems(changes->deletedIdentifiers);
  // The anchor comes from the same journal answer as the changes, so the framework's next request
  // continues from what it has just been given. false says that no further batch is waiting.
  observer->finishEnumeratingChanges(changes->anchor, false);
}

void TolvoEnumerator::currentSyncAnchor(
    std::function<void(std::optional<fp::NSFileProviderSyncAnchor>)> completionHandler) {
  log_enumerate("currentSyncAnchor requested");
  // The anchor is asked for without a container, so every enumerator reports the journal's one
  // position. The handler runs before this method returns.
  completionHandler(TolvoChangeJournal::currentSyncAnchor());
}

}  // namespace tolvo::extension
