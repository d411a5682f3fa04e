// Start-up, item lookup, enumerators and content fetch, with the helpers the
// mutations share (item_mutations.cpp).
#include "extension/file_provider_extension.h"

#include <limits>

#include "bridge/include/tolvo_fileprovider_bridge.h"
#include "extension/app_group_paths.h"
#include "extension/brask_bridge.h"
#include "extension/change_journal.h"
#include "extension/extension_logger.h"
#include "extension/file_provider_error_mapping.h"
#include "extension/progress_bridge.h"
#include "extension/tolvo_enumerator.h"
#include "extension/tolvo_file_provider_item.h"
#include "extension/tolvo_identifier.h"
#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/file_manager.h"
#include "platform/fileprovider/file_provider_manager.h"
#include "platform/fileprovider/uuid.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;
namespace fs = std::filesystem;

void log(const std::string& text, std::string_view category) { TolvoExtensionLogger::log(text, category); }

fp::DispatchQueue& work_queue() { return fp::DispatchQueue::global(fp::DispatchQoS::userInitiated); }

// Changes of a progress object happen on the main thread only.
void on_main(const std::function<void()>& change) {
  // The main queue runs on the main thread, so a sync call made from that thread would wait for
  // itself; there the change runs directly.
  if (fp::isMainThread()) {
    change();
  } else {
    // Waiting matters for more than order: the changes passed in capture their caller's locals by
    // reference, and those must still exist when the main thread runs them.
    fp::DispatchQueue::main().sync(change);
  }
}

// Progress counts are signed. A size of 2^63 bytes would turn negative in a plain cast, so
// anything above 9223372036854775807 is held at that value.
std::int64_t unit_count(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return bytes > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(bytes);
}

const char* text_of(bool b) { return b ? "true" : "false"; }

}  // namespace

// The private constructor rules out make_shared; owning the object by shared_ptr is what lets
// shared_from_this work in later tasks. The bridge gets its environment before the object is
// handed out, so no entry point runs ahead of it.
std::shared_ptr<FileProviderExtension> FileProviderExtension::create(fp::NSFileProviderDomain domain) {
  std::shared_ptr<FileProviderExtension> self(new FileProviderExtension(std::move(domain)));
  AppGroupPaths::configureBraskBridgeEnvironment();
  AppGroupPaths::ensureCacheLayout();
  ProgressBridge::installCallbackIfNeeded();
  log("extension init domainIdentifier=" + self->domain_.identifier + " displayName=" + self->domain_.displayName,
      "lifecycle");
  return self;
}

void FileProviderExtension::invalidate() { log("extension invalidate", "lifecycle"); }

// The path is worked out at once for the progress object and the log, but the identifier is
// checked inside the task, so that one that cannot be decoded fails through the completion handler
// like a failed stat.
std::shared_ptr<fp::NSProgress> FileProviderExtension::item(const fp::NSFileProviderItemIdentifier& identifier,
                                                            const fp::NSFileProviderRequest& /*request*/,
                                                            ItemCompletion completionHandler) {
  const std::string path = TolvoIdentifier::path(identifier);
  auto progress = makeProgress(std::nullopt, localHydratedURL(path), 1);
  log("item(for:) begin id=" + identifier + " path=" + path, "item");
  work_queue().async(
      [self = shared_from_this(), identifier, path, progress, completion = std::move(completionHandler)] {
        auto meta = [&]() -> fp::NSResult<ItemMetaPayload> {
          if (auto named = TolvoIdentifier::decode(identifier); !named) return std::unexpected(named.error());
          return BraskBridge::callSingleArg<ItemMetaPayload>(path, "stat_item", &stat_item);
        }();
        if (meta) {
          log("item(for:) ok path=" + path + " isDirectory=" + text_of(meta->is_directory), "item");
          completion(std::make_shared<TolvoFileProviderItem>(std::move(*meta)), std::nullopt);
        } else {
          log("item(for:) failed path=" + path + " error=" + meta.error().localizedDescription(), "item");
          completion(nullptr, tolvoFileProviderError(meta.error(), fp::NSFileProviderErrorServerUnreachable));
        }
        finishProgress(*progress);
      });
  return progress;
}

fp::NSResult<std::shared_ptr<fp::NSFileProviderEnumerator>> FileProviderExtension::enumerator(
    const fp::NSFileProviderItemIdentifier& containerItemIdentifier, const fp::NSFileProviderRequest& /*request*/) {
  log("enumerator requested container=" + containerItemIdentifier, "enumerate");
  // Only a folder has contents and changes to enumerate; a file or an
  // identifier that names nothing is not listed as the root.
  if (auto folder = TolvoIdentifier::decodeFolder(containerItemIdentifier); !folder) {
    return std::unexpected(folder.error());
  }
  return std::make_shared<TolvoEnumerator>(containerItemIdentifier);
}

// The requested version is not looked at: the caller gets what the download brings, and the item
// passed to the completion handler describes what the bucket held just after it.
std::shared_ptr<fp::NSProgress> FileProviderExtension::fetchContents(
    const fp::NSFileProviderItemIdentifier& itemIdentifier,
    const std::optional<fp::NSFileProviderItemVersion>& /*requestedVersion*/,
    const fp::NSFileProviderRequest& /*request*/, FetchCompletion completionHandler) {
  log("fetchContents begin id=" + itemIdentifier, "fetch");
  return startProvidingItem(itemIdentifier, std::move(completionHandler));
}

std::shared_ptr<fp::NSProgress> FileProviderExtension::startProvidingItem(
    const fp::NSFileProviderItemIdentifier& identifier, FetchCompletion completionHandler) {
  const std::string path = TolvoIdentifier::path(identifier);
  const fs::path local = localHydratedURL(path);
  auto progress = makeProgress(fp::NSProgressFileOperationKindDownloading, local, 1);
  log("startProvidingItem begin id=" + identifier + " path=" + path + " local=" + local.string(), "fetch");
  work_queue().async([self = shared_from_this(), identifier, path, local, progress,
                      completion = std::move(completionHandler)] {
    // Kept outside the lambda because both outcomes need it for unregistering. It stays empty when
    // decoding or the first stat fails, since nothing has been registered by then.
    std::optional<std::string> token;
    auto fetched = [&]() -> fp::NSResult<ItemMetaPayload> {
      if (auto named = TolvoIdentifier::decode(identifier); !named) return std::unexpected(named.error());
      auto before = BraskBridge::callSingleArg<ItemMetaPayload>(path, "stat_item", &stat_item);
      if (!before) return before;
      // The first stat supplies the total before any byte moves: 5000 bytes give 0 of 5000, an
      // empty file 0 of 1.
      configureDeterminateProgress(*progress, unit_count(before->size));
      token = fp::UUID().uuidString();
      ProgressBridge::installCallbackIfNeeded();
      // Registered before the download is given the token, so that its earliest reports can
      // already be matched to the progress object.
      ProgressBridge::registerProgress(*token, progress);
      // Comes after the stat, so a path the bucket does not have leaves no new local folders
      // behind.
      if (auto made = prepareLocalFolder(path); !made) return std::unexpected(made.error());
      if (auto downloaded = BraskBridge::downloadObject(path, local.string(), token); !downloaded) {
        return std::unexpected(downloaded.error());
      }
      // Asked again because the object may have changed since the first stat; the journal and the
      // returned item use this second answer, and its failure fails the fetch.
      return BraskBridge::callSingleArg<ItemMetaPayload>(path, "stat_item", &stat_item);
    }();
    if (fetched) {
      self->recordUpsert(*fetched);
      log("startProvidingItem ok path=" + path, "fetch");
      completion(local, std::make_shared<TolvoFileProviderItem>(std::move(*fetched)), std::nullopt);
      // A successful result implies a token, so it needs no test here. Unregistering before
      // finishing keeps later reports for this token from reaching a finished progress object.
      ProgressBridge::unregister(*token);
      finishProgress(*progress);
      return;
    }
    if (token) ProgressBridge::unregister(*token);
    finishProgress(*progress);
    log("startProvidingItem failed path=" + path + " error=" + fetched.error().localizedDescription(), "fetch");
    completion(std::nullopt, nullptr, tolvoFileProviderError(fetched.error(), fp::NSFileProviderErrorServerUnreachable));
  });
  return progress;
}

fs::path FileProviderExtension::localHydratedURL(std::string_view path) {
  fs::path url = AppGroupPaths::groupContainerURL() / "File Provider Storage";
  // Appending an absolute path would replace the container folder altogether, so the leading slash
  // is dropped: "/docs/a.txt" becomes docs/a.txt below the storage folder. Segments such as ".."
  // stay in the result, so prepareLocalFolder has to accept the path before anything is written
  // there.
  if (!path.empty()) url /= fs::path(path).relative_path();
  return url;
}

std::shared_ptr<fp::NSProgress> FileProviderExtension::makeProgress(std::optional<std::string> operationKind,
                                                                    std::optional<fs::path> fileURL,
                                                                    std::int64_t totalUnitCount) {
  auto progress = std::make_shared<fp::NSProgress>(totalUnitCount < 1 ? 1 : totalUnitCount);
  progress->setKind(fp::NSProgressKindFile);
  progress->setFileOperationKind(std::move(operationKind));
  progress->setFileURL(std::move(fileURL));
  progress->publish();
  return progress;
}

void FileProviderExtension::configureDeterminateProgress(fp::NSProgress& progress, std::int64_t totalUnitCount) {
  on_main([&] {
    progress.setTotalUnitCount(totalUnitCount < 1 ? 1 : totalUnitCount);
    progress.setCompletedUnitCount(0);
  });
}

// Also used after failures, so a failed fetch of 5000 bytes can end at 5000 of 5000 too; only the
// completion handler tells success from failure.
void FileProviderExtension::finishProgress(fp::NSProgress& progress) {
  on_main([&] {
    const std::int64_t total = progress.totalUnitCount();
    progress.setCompletedUnitCount(total < 1 ? 1 : total);
    progress.unpublish();
  });
}

void FileProviderExtension::signalEnumerators(const std::set<fp::NSFileProviderItemIdentifier>& containers) const {
  auto manager = fp::NSFileProviderManager::forDomain(domain_);
  if (!manager) {
    log("signalEnumerators skipped manager unavailable", "mutate");
    return;
  }
  for (const auto& container : containers) {
    log("signalEnumerator begin id=" + container, "mutate");
    // The callback may run after the loop has moved on, so it holds its own copy of the
    // identifier. A failed signal is only logged and does not undo the journal entry.
    manager->signalEnumerator(container, [container](std::optional<fp::NSError> error) {
      if (error) {
        log("signalEnumerator failed id=" + container + " error=" + error->localizedDescription(), "mutate");
      } else {
        log("signalEnumerator ok id=" + container, "mutate");
      }
    });
  }
}

// The entry goes to the item's folder and to the working set, and is recorded before the signal so
// that the enumeration it triggers can find it. The journal's result is discarded: a failed record
// does not fail the caller's operation.
void FileProviderExtension::recordUpsert(const ItemMetaPayload& meta) const {
  const auto container = TolvoFileProviderItem::parentItemIdentifier(meta);
  const auto& workingSet = fp::NSFileProviderWorkingSetContainerItemIdentifier;
  (void)TolvoChangeJournal::record({{container, {meta}}, {workingSet, {meta}}}, {});
  signalEnumerators({container, workingSet});
}

void FileProviderExtension::recordDeletion(const fp::NSFileProviderItemIdentifier& identifier,
                                           std::string_view path) const {
  const auto parent = TolvoIdentifier::parentDirectoryIdentifier(path);
  const auto& workingSet = fp::NSFileProviderWorkingSetContainerItemIdentifier;
  (void)TolvoChangeJournal::record({}, {{parent, {identifier}}, {workingSet, {identifier}}});
  signalEnumerators({parent, workingSet});
}

// Moving /a/x to /b/x records an update for b and a deletion of the old identifier for a, both
// repeated for the working set. On a rename inside a, old parent and new container are equal, and
// the set signals that folder once: two signals instead of three.
void FileProviderExtension::recordMove(const fp::NSFileProviderItemIdentifier& fromIdentifier,
                                       std::string_view fromPath, const ItemMetaPayload& to) const {
  const auto oldParent = TolvoIdentifier::parentDirectoryIdentifier(fromPath);
  const auto newContainer = TolvoFileProviderItem::parentItemIdentifier(to);
  const auto& workingSet = fp::NSFileProviderWorkingSetContainerItemIdentifier;
  (void)TolvoChangeJournal::record({{newContainer, {to}}, {workingSet, {to}}},
                                   {{oldParent, {fromIdentifier}}, {workingSet, {fromIdentifier}}});
  signalEnumerators({oldParent, newContainer, workingSet});
}

}  // namespace tolvo::extension
