// The in-memory change journal of the extension process. Every mutation and
// content fetch the extension performs is recorded here, per container, and
// the enumerators answer "what changed since this sync anchor" from it.
//
// A sync anchor is the journal's version as 8 big-endian bytes. The journal
// starts at version 0 in every process, keeps the latest 256 batches and is
// lost when the process ends. An anchor it cannot answer truthfully (newer
// than its version, e.g. from an earlier process, or older than the batches
// it still keeps) is refused with the File Provider's sync-anchor-expired
// error, so that the system enumerates the container again instead of
// missing changes.
//
// Threads: every access runs on the serial `queue`; the three functions wait
// for it, so any thread may call them, except a task already running on
// `queue`. Nothing on the queue calls out of this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "extension/item_meta_payload.h"
#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/ns_error.h"

namespace tolvo::extension {

struct TolvoContainerChangeSet {
  std::map<std::string, ItemMetaPayload> updatedByIdentifier;
  std::set<std::string> deletedIdentifiers;  // never also in updatedByIdentifier
};

struct TolvoMutationBatch {
  std::uint64_t anchor = 0;  // the version this batch created
  std::map<std::string, TolvoContainerChangeSet> changesByContainer;
};

struct TolvoEnumeratedChanges {
  std::vector<ItemMetaPayload> updatedItems;  // by path, Finder-like order
  std::vector<platform::fileprovider::NSFileProviderItemIdentifier> deletedIdentifiers;  // plain text order
  platform::fileprovider::NSFileProviderSyncAnchor anchor;  // the journal's version now
};

class TolvoChangeJournal {
 public:
  TolvoChangeJournal() = delete;

  static constexpr std::size_t kMaxBatches = 256;

  using UpdatesByContainer = std::map<std::string, std::vector<ItemMetaPayload>>;
  using DeletionsByContainer = std::map<std::string, std::vector<platform::fileprovider::NSFileProviderItemIdentifier>>;

  // One batch: updates first, then deletions (an identifier in both for one
  // container ends up deleted). Naming at least one container, even with
  // empty lists, raises the version by one. Returns the anchor afterwards.
  static platform::fileprovider::NSFileProviderSyncAnchor record(const UpdatesByContainer& updatesByContainer,
                                                                 const DeletionsByContainer& deletions);

  // changes(for:from:): the changes of `container` since `anchor`, later
  // batches overriding earlier ones for the same identifier. An anchor that
  // is not 8 bytes long counts as version 0. Fails with
  // NSFileProviderErrorSyncAnchorExpired (-1002) when the anchor is newer
  // than the journal's version, or when a batch after it has been dropped.
  static platform::fileprovider::NSResult<TolvoEnumeratedChanges> changes(
      const platform::fileprovider::NSFileProviderItemIdentifier& container,
      const platform::fileprovider::NSFileProviderSyncAnchor& anchor);

  static platform::fileprovider::NSFileProviderSyncAnchor currentSyncAnchor();

  // The serial queue "com.drovane.tolvo.fileprovider.changejournal".
  static platform::fileprovider::DispatchQueue& queue();

  // Anchor bytes of a version, and the version of anchor bytes (0 unless 8).
  [[nodiscard]] static platform::fileprovider::NSFileProviderSyncAnchor syncAnchor(std::uint64_t version);
  [[nodiscard]] static std::uint64_t version(const platform::fileprovider::NSFileProviderSyncAnchor& anchor);
};

}  // namespace tolvo::extension
