// Creation, modification and deletion of items: each carried to the bucket
// through the bridge, then recorded in the change journal and signalled.
#include <limits>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "common/text.h"
#include "extension/app_group_paths.h"
#include "extension/brask_bridge.h"
#include "extension/extension_logger.h"
#include "extension/extension_s3_config.h"
#include "extension/file_provider_error_mapping.h"
#include "extension/file_provider_extension.h"
#include "extension/item_names.h"
#include "extension/progress_bridge.h"
#include "extension/tolvo_file_provider_item.h"
#include "extension/tolvo_identifier.h"
#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/file_manager.h"
#include "platform/fileprovider/uuid.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

constexpr char kReadOnlyDescription[] = "This FileProvider domain is read-only.";

void log(const std::string& text) { TolvoExtensionLogger::log(text, "mutate"); }

// The bridge calls below hand back their result directly, so the mutations run here and the
// calling thread gets its progress object without waiting for them.
fp::DispatchQueue& work_queue() { return fp::DispatchQueue::global(fp::DispatchQoS::userInitiated); }

const char* text_of(bool b) { return b ? "true" : "false"; }

// The path an item description names: its parent's path, "/" and its name
// (the name alone at the top).
std::string target_path(const fp::NSFileProviderItem& item) {
  // A parent at "docs" and the name "a.txt" give "docs/a.txt"; a parent with an empty path gives
  // "a.txt", because a leading slash would make a different key.
  const std::string parent = TolvoIdentifier::path(item.parentItemIdentifier());
  return parent.empty() ? item.filename() : parent + "/" + item.filename();
}

// A delete or a move acts on what is at the path now; the identifier it was
// asked for must still name that (a file's identifier must never delete or
// move a folder that has since taken its path, nor the other way round).
fp::NSResult<void> check_identity(const fp::NSFileProviderItemIdentifier& identifier, const ItemMetaPayload& record) {
  // The bridge's own id for the record and the identifier that the item class derives from it both
  // count as a match.
  if (identifier == record.id || identifier == TolvoFileProviderItem::itemIdentifier(record)) return {};
  fp::NSError e(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem);
  e.setLocalizedFailureReason("the identifier no longer names the item at its path");
  e.setDebugDescription("identifier " + identifier + " does not name the item at \"" + record.path + "\" (" +
                        record.id + ")");
  return std::unexpected(e);
}

// Contents written under a folder's key would leave a file object beside the
// folder that hides it and everything in it.
fp::NSResult<void> check_contents_target(const fp::NSFileProviderItemIdentifier& identifier,
                                         const ItemMetaPayload& record) {
  // Identity is tested first, so an identifier that no longer fits is reported as such, and the
  // folder message is kept for one that does name a folder.
  if (auto same = check_identity(identifier, record); !same) return same;
  if (!record.is_directory) return {};
  fp::NSError e(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem);
  e.setLocalizedFailureReason("a folder takes no contents");
  e.setDebugDescription("identifier " + identifier + " names the folder \"" + record.path + "\"");
  return std::unexpected(e);
}

// upload_object under a fresh progress token, registered for the upload only.
// Answers the item written, which is the record to answer: a look-up after
// it may already see another client's version.
fp::NSResult<ItemMetaPayload> upload(const fs::path& local, const std::string& key,
                                     const std::shared_ptr<fp::NSProgress>& progress) {
  // The token ties the bridge's reports to this progress object, and a new one for each upload
  // keeps two uploads of the same key apart. The callback and the registration must be in place
  // before uploadObject, which reports while it runs. The entry is taken out before the result is
  // looked at, so a failed upload leaves none behind.
  const std::string token = fp::UUID().uuidString();
  ProgressBridge::installCallbackIfNeeded();
  ProgressBridge::registerProgress(token, progress);
  auto uploaded = BraskBridge::uploadObject(local.string(), key, token);
  ProgressBridge::unregister(token);
  return uploaded;
}

// The record now at the path. It serves as the check before a move, an upload over an item or a
// deletion, and as the answer after a new folder or a bare move.
fp::NSResult<ItemMetaPayload> stat(const std::string& path) {
  return BraskBridge::callSingleArg<ItemMetaPayload>(path, "stat_item", &stat_item);
}

// Keeps the error of a bridge answer and drops its value, for calls where success is all that
// matters.
template <class T>
fp::NSResult<void> discard(fp::NSResult<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// The three mutations call this first in their queued work, ahead of any bridge call, so a refusal
// leaves the bucket and the journal as they were. When there is no shared configuration text,
// nothing is refused.
fp::NSResult<void> FileProviderExtension::ensureWritable() {
  const auto text = AppGroupPaths::sharedConfigJSONString();
  if (!text || !configurationIsReadOnly(*text)) return {};
  fp::NSError e(fp::NSCocoaErrorDomain, fp::NSFileWriteNoPermissionError);
  e.setLocalizedDescription(kReadOnlyDescription);
  return std::unexpected(e);
}

// The size of a regular file as a progress total, held between 1 and the largest signed 64-bit
// value: an empty file gives 1, a file of 10 bytes gives 10, and a huge one cannot turn negative
// in the conversion. No URL, a folder or unreadable attributes give no value, and both callers
// then take 1.
std::optional<std::int64_t> FileProviderExtension::byteCountForURL(const std::optional<fs::path>& url) {
  if (!url) return std::nullopt;
  auto values = fp::FileManager::resourceValues(*url);
  if (!values || !values->isRegularFile || !values->fileSize) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t size = *values->fileSize;
  if (size > kMax) return std::numeric_limits<std::int64_t>::max();
  return size < 1 ? 1 : static_cast<std::int64_t>(size);
}

// Returns the progress at once and leaves the work to the queue: the checks, then a new folder or
// an upload, then the journal entry, then the answer. Success and failure each call the completion
// handler once and finish the progress after it.
std::shared_ptr<fp::NSProgress> FileProviderExtension::createItem(
    const std::shared_ptr<fp::NSFileProviderItem>& itemTemplate, fp::NSFileProviderItemFields /*fields*/,
    const std::optional<fs::path>& url, fp::NSFileProviderCreateItemOptions /*options*/,
    const fp::NSFileProviderRequest& /*request*/, MutationCompletion completionHandler) {
  // Without contents there is no source file to point at, so the progress gets the local place of
  // the parent.
  const fs::path location = url ? *url : localHydratedURL(TolvoIdentifier::path(itemTemplate->parentItemIdentifier()));
  auto progress = makeProgress(fp::NSProgressFileOperationKindUploading, location, byteCountForURL(url).value_or(1));
  log("createItem begin name=" + itemTemplate->filename() + " parent=" + itemTemplate->parentItemIdentifier() +
      " hasContents=" + text_of(url.has_value()));
  // The captured self keeps the extension alive until the answer is given; the caller may let go
  // of it as soon as this method returns.
  work_queue().async([self = shared_from_this(), itemTemplate, url, progress,
                      completion = std::move(completionHandler)] {
    std::string key;
    // An inner function lets each step leave early with its own error, and all of them meet in the
    // one failure branch below.
    auto created = [&]() -> fp::NSResult<ItemMetaPayload> {
      if (auto writable = ensureWritable(); !writable) return std::unexpected(writable.error());
      if (auto named = checkItemName(itemTemplate->filename()); !named) return std::unexpected(named.error());
      // Decoded for its error alone: target_path reads the parent's path with no way to report a
      // bad identifier, so that has to be stopped here.
      if (auto parent = TolvoIdentifier::decodeFolder(itemTemplate->parentItemIdentifier()); !parent) {
        return std::unexpected(parent.error());
      }
      key = target_path(*itemTemplate);
      const auto type = itemTemplate->contentType();
      bool folder = type && type->conforms(fp::UTType::folder());
      // The template's type is asked first. The local URL is looked at when the type does not say
      // folder, so a directory handed over without a folder type still becomes a folder in the
      // bucket.
      if (!folder && url) {
        auto values = fp::FileManager::resourceValues(*url);
        folder = values && values->isDirectory;
      }
      if (folder) {
        // This answer carries flags and no item record, so the new folder is looked up afterwards.
        auto made = discard(BraskBridge::callSingleArg<BridgeFlags>(key, "create_directory", &create_directory));
        if (!made) return std::unexpected(made.error());
        return stat(key);
      }
      if (url) return upload(*url, key, progress);
      // Neither a folder nor contents means an empty file. The upload reads from a path, so an
      // empty temporary file under a fresh name serves as its source.
      const fs::path empty = fp::FileManager::temporaryDirectory() / fp::UUID().uuidString();
      (void)fp::FileManager::createFile(empty);
      auto sent = upload(empty, key, progress);
      if (sent) (void)fp::FileManager::removeItem(empty);
      return sent;
    }();
    if (!created) {
      log("createItem failed error=" + created.error().localizedDescription());
      completion(nullptr, {}, false, tolvoFileProviderError(created.error(), fp::NSFileProviderErrorServerUnreachable));
      finishProgress(*progress);
      return;
    }
    // Recorded before the completion, so that a change enumeration started by the answer can
    // already find the entry, and before the record is moved out of created below.
    self->recordUpsert(*created);
    log("createItem ok key=" + key);
    // The empty field set says that no change is still pending, and false that the system need not
    // fetch the contents back.
    completion(std::make_shared<TolvoFileProviderItem>(std::move(*created)), {}, false, std::nullopt);
    finishProgress(*progress);
  });
  return progress;
}

// Handles a rename, a move to another folder, new contents or a mix of them in one call. The move
// comes before the upload, so that contents go to the new path. With none of these asked for, the
// bucket stays as it is and the current record is answered.
std::shared_ptr<fp::NSProgress> FileProviderExtension::modifyItem(
    const std::shared_ptr<fp::NSFileProviderItem>& item, const fp::NSFileProviderItemVersion& /*baseVersion*/,
    fp::NSFileProviderItemFields changedFields, const std::optional<fs::path>& newContents,
    fp::NSFileProviderModifyItemOptions /*options*/, const fp::NSFileProviderRequest& /*request*/,
    MutationCompletion completionHandler) {
  const fp::NSFileProviderItemIdentifier identifier = item->itemIdentifier();
  // The old path comes from the identifier, the new one from the item's parent and name; comparing
  // them later tells whether there is anything to move.
  const std::string oldPath = TolvoIdentifier::path(identifier);
  const fs::path location = newContents ? *newContents : localHydratedURL(oldPath);
  auto progress =
      makeProgress(fp::NSProgressFileOperationKindUploading, location, byteCountForURL(newContents).value_or(1));
  log("modifyItem begin id=" + identifier + " oldPath=" + oldPath + " changed=" +
      std::to_string(changedFields.rawValue) + " hasContents=" + text_of(newContents.has_value()));
  work_queue().async([self = shared_from_this(), item, identifier, oldPath, changedFields, newContents, progress,
                      completion = std::move(completionHandler)] {
    // Set once the bridge has moved the item. It picks the journal entry at the end: a move needs
    // the old identifier and path as well, everything else is an upsert.
    bool moved = false;
    std::string path;
    auto modified = [&]() -> fp::NSResult<ItemMetaPayload> {
      if (auto writable = ensureWritable(); !writable) return std::unexpected(writable.error());
      // Taking the path from the identifier gave no error, so this decode is what stops a
      // malformed one before oldPath reaches the bridge.
      if (auto named = TolvoIdentifier::decode(identifier); !named) return std::unexpected(named.error());
      const bool relocates = (changedFields & (fp::NSFileProviderItemFilename | fp::NSFileProviderItemParentItemIdentifier))
                                 .rawValue != 0;
      // An item whose present name would not pass the check can still take new contents; the name
      // is tested when the item is renamed or moved.
      if (relocates) {
        if (auto named = checkItemName(item->filename()); !named) return std::unexpected(named.error());
      }
      // Checked even when the parent has not changed, because target is built from it either way.
      if (auto parent = TolvoIdentifier::decodeFolder(item->parentItemIdentifier()); !parent) {
        return std::unexpected(parent.error());
      }
      // Both are needed: the changed flag without a file uploads nothing, nor does a file without
      // the flag.
      const bool writesContents = changedFields.contains(fp::NSFileProviderItemContents) && newContents;
      const std::string target = target_path(*item);
      auto record = stat(oldPath);
      if (!record) return record;
      // Refused before the move, so that a refusal changes nothing.
      if (writesContents) {
        if (auto fits = check_contents_target(identifier, *record); !fits) return std::unexpected(fits.error());
      }
      // Nothing is moved for the root, whose path is empty, or when the change comes out at the
      // same place, as when "docs/a.txt" keeps both its name and its parent.
      if (relocates && !oldPath.empty() && target != oldPath) {
        // With new contents this has been tested above; a bare move gets its test here.
        if (auto same = check_identity(identifier, *record); !same) return std::unexpected(same.error());
        // The record just read decides between the folder call and the object call, so the choice
        // follows what is at the path now.
        auto move = record->is_directory
                        ? BraskBridge::callTwoArgs<BridgeFlags>(oldPath, target, "move_directory", &move_directory)
                        : BraskBridge::callTwoArgs<BridgeFlags>(oldPath, target, "move_object", &move_object);
        if (!move) return std::unexpected(move.error());
        log("modifyItem moved " + oldPath + " -> " + target);
        moved = true;
      }
      // After renaming "docs/a.txt" to "b.txt" this is "docs/b.txt", where the contents then go.
      // target is empty only if the parent's path and the name both are, and then the old path
      // stands.
      path = target.empty() ? oldPath : target;
      if (writesContents) {
        auto sent = upload(*newContents, path, progress);
        if (!sent) return sent;
        log("modifyItem uploaded contents for " + path);
        return sent;
      }
      // After a move the record read earlier still describes the old path, so it is read again for
      // the answer.
      return stat(path);
    }();
    if (!modified) {
      log("modifyItem failed error=" + modified.error().localizedDescription());
      completion(nullptr, {}, false, tolvoFileProviderError(modified.error(), fp::NSFileProviderErrorServerUnreachable));
      finishProgress(*progress);
      return;
    }
    if (moved) {
      self->recordMove(identifier, oldPath, *modified);
    } else {
      self->recordUpsert(*modified);
    }
    log("modifyItem ok targetPath=" + path);
    completion(std::make_shared<TolvoFileProviderItem>(std::move(*modified)), {}, false, std::nullopt);
    finishProgress(*progress);
  });
  return progress;
}

// Looks the item up before deleting it, because the record settles two things: whether the
// identifier still fits, and whether the folder call or the object call is the right one. A failed
// look-up or deletion is answered as an error and leaves no journal entry.
std::shared_ptr<fp::NSProgress> FileProviderExtension::deleteItem(const fp::NSFileProviderItemIdentifier& identifier,
                                                                  const fp::NSFileProviderItemVersion& /*baseVersion*/,
                                                                  fp::NSFileProviderDeleteItemOptions /*options*/,
                                                                  const fp::NSFileProviderRequest& /*request*/,
                                                                  DeleteCompletion completionHandler) {
  const std::string path = TolvoIdentifier::path(identifier);
  // A deletion has no bytes to count, so its progress has a total of one unit.
  auto progress = makeProgress(fp::NSProgressFileOperationKindUploading, localHydratedURL(path), 1);
  log("deleteItem begin id=" + identifier + " path=" + path);
  work_queue().async([self = shared_from_this(), identifier, path, progress,
                      completion = std::move(completionHandler)] {
    auto deleted = [&]() -> fp::NSResult<void> {
      if (auto writable = ensureWritable(); !writable) return writable;
      if (auto named = TolvoIdentifier::decode(identifier); !named) return std::unexpected(named.error());
      auto record = stat(path);
      if (!record) return std::unexpected(record.error());
      if (auto same = check_identity(identifier, *record); !same) return same;
      return record->is_directory
                 ? discard(BraskBridge::callSingleArg<BridgeFlags>(path, "delete_directory", &delete_directory))
                 : discard(BraskBridge::callSingleArg<BridgeFlags>(path, "delete_object", &delete_object));
    }();
    if (!deleted) {
      log("deleteItem failed path=" + path + " error=" + deleted.error().localizedDescription());
      completion(tolvoFileProviderError(deleted.error(), fp::NSFileProviderErrorServerUnreachable));
      finishProgress(*progress);
      return;
    }
    // Works from the identifier and path of the request, as there is no item left in the bucket to
    // look up, and comes before the completion for the same reason as in createItem.
    self->recordDeletion(identifier, path);
    log("deleteItem ok path=" + path);
    completion(std::nullopt);
    finishProgress(*progress);
  });
  return progress;
}

}  // namespace tolvo::extension
