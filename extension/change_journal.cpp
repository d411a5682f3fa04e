/*
 * Numbers each recorded set of changes and later merges the sets after a given anchor into one
 * answer. record prepares its change sets on the caller's thread, then raises the version and
 * appends the batch in a single task on the queue. changes gathers the matching batches in one
 * such task and sorts the outcome afterwards, off the queue.
 */
#include "extension/change_journal.h"

#include <algorithm>
#include <deque>
#include <memory>

#include "extension/tolvo_file_provider_item.h"
#include "platform/fileprovider/string_compare.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

// Each new version adds exactly one batch, so the batch numbers run without gaps up to
// currentVersion, and batches is empty only at version 0.
struct Journal {
  std::uint64_t currentVersion = 0;
  std::deque<TolvoMutationBatch> batches;  // oldest first
};

// Touched only by tasks on the journal's queue.
Journal& journal() {
  static Journal* j = new Journal;
  return *j;
}

fp::NSError anchor_expired(std::uint64_t seen, std::uint64_t current) {
  fp::NSError e(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorSyncAnchorExpired);
  e.setDebugDescription("sync anchor " + std::to_string(seen) + " is not within the change journal (version " +
                        std::to_string(current) + ")");
  return e;
}

}  // namespace

fp::DispatchQueue& TolvoChangeJournal::queue() {
  static auto* q = new std::shared_ptr<fp::DispatchQueue>(
      fp::DispatchQueue::serial("com.drovane.tolvo.fileprovider.changejournal"));
  return **q;
}

fp::NSFileProviderSyncAnchor TolvoChangeJournal::syncAnchor(std::uint64_t version) {
  std::string bytes(8, '\0');
  // Filled from the last byte backwards: version 258 becomes six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<char>(version & 0xFF);
    version >>= 8;
  }
  return {bytes};
}

std::uint64_t TolvoChangeJournal::version(const fp::NSFileProviderSyncAnchor& anchor) {
  if (anchor.rawValue.size() != 8) return 0;
  std::uint64_t v = 0;
  // The cast keeps a byte such as 0xFF at 255; as a signed char it would be sign-extended and set
  // all the higher bits.
  for (char c : anchor.rawValue) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

fp::NSFileProviderSyncAnchor TolvoChangeJournal::record(const UpdatesByContainer& updatesByContainer,
                                                        const DeletionsByContainer& deletions) {
  std::map<std::string, TolvoContainerChangeSet> changes;
  for (const auto& [container, records] : updatesByContainer) {
    // Creates the entry even for an empty list, and that entry is what makes the version rise
    // below.
    auto& set = changes[container];
    for (const auto& meta : records) {
      const auto id = TolvoFileProviderItem::itemIdentifier(meta);
      set.updatedByIdentifier.insert_or_assign(id, meta);
      set.deletedIdentifiers.erase(id);
    }
  }
  for (const auto& [container, identifiers] : deletions) {
    auto& set = changes[container];
    for (const auto& id : identifiers) {
      set.deletedIdentifiers.insert(id);
      // Keeps the two collections disjoint within one container. An item moved between containers
      // can still be a deletion in one and an update in the other.
      set.updatedByIdentifier.erase(id);
    }
  }
  return queue().syncValue([&] {
    Journal& j = journal();
    if (!changes.empty()) {
      ++j.currentVersion;
      j.batches.push_back(TolvoMutationBatch{j.currentVersion, std::move(changes)});
      while (j.batches.size() > kMaxBatches) j.batches.pop_front();
    }
    return syncAnchor(j.currentVersion);
  });
}

fp::NSResult<TolvoEnumeratedChanges> TolvoChangeJournal::changes(const fp::NSFileProviderItemIdentifier& container,
                                                                 const fp::NSFileProviderSyncAnchor& anchor) {
  const std::uint64_t seen = version(anchor);
  std::map<std::string, ItemMetaPayload> updated;
  std::set<std::string> deleted;
  std::uint64_t current = 0;
  bool expired = false;
  queue().sync([&] {
    const Journal& j = journal();
    current = j.currentVersion;
    // Newer than this journal (an earlier process's), or a batch after it
    // was dropped: the answer would miss changes.
    if (seen > current || (!j.batches.empty() && j.batches.front().anchor - 1 > seen)) {
      expired = true;
      return;
    }
    for (const auto& batch : j.batches) {
      if (batch.anchor <= seen) continue;
      const auto it = batch.changesByContainer.find(container);
      if (it == batch.changesByContainer.end()) continue;
      for (const auto& id : it->second.deletedIdentifiers) {
        // A later batch wins: an identifier deleted in batch 3 and updated in batch 5 comes out as
        // updated only.
        deleted.insert(id);
        updated.erase(id);
      }
      for (const auto& [id, meta] : it->second.updatedByIdentifier) {
        updated.insert_or_assign(id, meta);
        deleted.erase(id);
      }
    }
  });
  if (expired) return std::unexpected(anchor_expired(seen, current));

  TolvoEnumeratedChanges out;
  out.updatedItems.reserve(updated.size());
  for (auto& [id, meta] : updated) out.updatedItems.push_back(std::move(meta));
  std::stable_sort(out.updatedItems.begin(), out.updatedItems.end(),
                   [](const ItemMetaPayload& a, const ItemMetaPayload& b) {
                     return fp::localizedStandardCompare(a.path, b.path) == fp::NSOrderedAscending;
                   });
  out.deletedIdentifiers.assign(deleted.begin(), deleted.end());
  // Read in the same queue task as the batches, so a batch recorded since then has a higher number
  // and turns up in the next call.
  out.anchor = syncAnchor(current);
  return out;
}

fp::NSFileProviderSyncAnchor TolvoChangeJournal::currentSyncAnchor() {
  return queue().syncValue([] { return syncAnchor(journal().currentVersion); });
}

}  // namespace tolvo::extension
