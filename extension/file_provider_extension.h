// FileProviderExtension: the replicated File Provider extension that the
// system creates for the product's domain. It answers item lookups, makes
// enumerators, fetches file contents into the App Group's "File Provider
// Storage" folder, and carries creations, modifications and deletions to the
// bucket, recording every change it makes in the change journal and
// signalling the enumerators that should ask for it.
//
// Threads and lifetime:
// - The system (here the host) creates the object on the main thread, with
//   create(), and may call the entry points on any thread.
// - Every entry point that returns a progress object returns it at once,
//   published, and runs its bridge calls as one task on the global
//   `userInitiated` queue; the task calls the completion handler exactly
//   once and then finishes (completes and unpublishes) the progress object.
//   Each task keeps the object alive until it has ended; invalidate()
//   neither cancels nor awaits them.
// - Progress objects change on the main thread only: tasks and the bridge's
//   transfer threads hand the changes to the main queue and wait, so the
//   host keeps the main queue running until every handler has been called
//   and every progress object has finished.
//
// Failures reach the completion handlers through tolvoFileProviderError with
// the code -1004 (file_provider_error_mapping.h); a mutation of a read-only
// domain fails with the Cocoa error 513 before anything is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "extension/item_meta_payload.h"
#include "platform/fileprovider/file_provider_extension.h"

namespace tolvo::extension {

class FileProviderExtension final : public platform::fileprovider::NSFileProviderReplicatedExtension,
                                    public std::enable_shared_from_this<FileProviderExtension> {
 public:
  // init(domain:): hands the App Group's configuration to the bridge (once
  // per process), prepares the cache folders, installs the progress callback
  // (once per process) and logs the start. Never fails.
  [[nodiscard]] static std::shared_ptr<FileProviderExtension> create(platform::fileprovider::NSFileProviderDomain domain);

  [[nodiscard]] const platform::fileprovider::NSFileProviderDomain& domain() const noexcept { return domain_; }

  void invalidate() override;

  std::shared_ptr<platform::fileprovider::NSProgress> item(
      const platform::fileprovider::NSFileProviderItemIdentifier& identifier,
      const platform::fileprovider::NSFileProviderRequest& request, ItemCompletion completionHandler) override;

  // Every folder identifier gets an enumerator (the working set lists the
  // root); a file's identifier, the trash and an identifier that names
  // nothing fail with the File Provider error -1005.
  platform::fileprovider::NSResult<std::shared_ptr<platform::fileprovider::NSFileProviderEnumerator>> enumerator(
      const platform::fileprovider::NSFileProviderItemIdentifier& containerItemIdentifier,
      const platform::fileprovider::NSFileProviderRequest& request) override;

  std::shared_ptr<platform::fileprovider::NSProgress> fetchContents(
      const platform::fileprovider::NSFileProviderItemIdentifier& itemIdentifier,
      const std::optional<platform::fileprovider::NSFileProviderItemVersion>& requestedVersion,
      const platform::fileprovider::NSFileProviderRequest& request, FetchCompletion completionHandler) override;

  // Mutations (item_mutations.cpp). Names the bucket cannot hold as given
  // (checkItemName) are refused with the Cocoa error 514. These fail with the
  // File Provider error -1005 and change nothing: an identifier that names
  // nothing; a file's identifier as the parent; a delete, a move or new
  // contents whose identifier no longer names the item at its path (a folder
  // has taken a file's path, or the other way round); new contents for a
  // folder.
  std::shared_ptr<platform::fileprovider::NSProgress> createItem(
      const std::shared_ptr<platform::fileprovider::NSFileProviderItem>& itemTemplate,
      platform::fileprovider::NSFileProviderItemFields fields, const std::optional<std::filesystem::path>& url,
      platform::fileprovider::NSFileProviderCreateItemOptions options,
      const platform::fileprovider::NSFileProviderRequest& request, MutationCompletion completionHandler) override;

  std::shared_ptr<platform::fileprovider::NSProgress> modifyItem(
      const std::shared_ptr<platform::fileprovider::NSFileProviderItem>& item,
      const platform::fileprovider::NSFileProviderItemVersion& baseVersion,
      platform::fileprovider::NSFileProviderItemFields changedFields,
      const std::optional<std::filesystem::path>& newContents,
      platform::fileprovider::NSFileProviderModifyItemOptions options,
      const platform::fileprovider::NSFileProviderRequest& request, MutationCompletion completionHandler) override;

  std::shared_ptr<platform::fileprovider::NSProgress> deleteItem(
      const platform::fileprovider::NSFileProviderItemIdentifier& identifier,
      const platform::fileprovider::NSFileProviderItemVersion& baseVersion,
      platform::fileprovider::NSFileProviderDeleteItemOptions options,
      const platform::fileprovider::NSFileProviderRequest& request, DeleteCompletion completionHandler) override;

  // The body of fetchContents.
  std::shared_ptr<platform::fileprovider::NSProgress> startProvidingItem(
      const platform::fileprovider::NSFileProviderItemIdentifier& identifier, FetchCompletion completionHandler);

  // The App Group container's "File Provider Storage" folder with the item's
  // path below it (the folder itself for the root).
  [[nodiscard]] static std::filesystem::path localHydratedURL(std::string_view path);
  // Makes the folder that will hold localHydratedURL(path), and every missing
  // folder down to it, private to the user (0700) (local_storage.cpp). Below
  // "File Provider Storage" no link is followed: a plain file standing where
  // a folder belongs is an earlier downloaded copy of an item the bucket has
  // since made a folder, and is removed; a link or any other kind of file
  // there fails (Cocoa file error). "." and ".." segments are refused.
  [[nodiscard]] static platform::fileprovider::NSResult<void> prepareLocalFolder(std::string_view path);

  // A published progress object of kind "file"; totals below 1 become 1.
  [[nodiscard]] static std::shared_ptr<platform::fileprovider::NSProgress> makeProgress(
      std::optional<std::string> operationKind, std::optional<std::filesystem::path> fileURL,
      std::int64_t totalUnitCount);
  // On the main thread (waiting for it from other threads): total = count
  // (at least 1), completed = 0.
  static void configureDeterminateProgress(platform::fileprovider::NSProgress& progress, std::int64_t totalUnitCount);
  // On the main thread: completed = total (at least 1), then unpublished.
  static void finishProgress(platform::fileprovider::NSProgress& progress);

  // Asks the framework to enumerate each container again; returns before it
  // answers. Without a manager for the domain it only logs the skip.
  void signalEnumerators(const std::set<platform::fileprovider::NSFileProviderItemIdentifier>& containers) const;
  // Journal entries (one batch each), then the affected enumerators signalled.
  void recordUpsert(const ItemMetaPayload& meta) const;
  void recordDeletion(const platform::fileprovider::NSFileProviderItemIdentifier& identifier,
                      std::string_view path) const;
  void recordMove(const platform::fileprovider::NSFileProviderItemIdentifier& fromIdentifier,
                  std::string_view fromPath, const ItemMetaPayload& to) const;

  // The read-only error (Cocoa 513) when the configuration says so.
  [[nodiscard]] static platform::fileprovider::NSResult<void> ensureWritable();
  // A regular file's size (at least 1); nothing for no URL, a folder or an
  // unreadable one.
  [[nodiscard]] static std::optional<std::int64_t> byteCountForURL(const std::optional<std::filesystem::path>& url);

 private:
  explicit FileProviderExtension(platform::fileprovider::NSFileProviderDomain domain) : domain_(std::move(domain)) {}

  platform::fileprovider::NSFileProviderDomain domain_;
};

}  // namespace tolvo::extension
