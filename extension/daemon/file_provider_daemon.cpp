/*
 * Drives the extension through two kinds of call. Item requests register a Tracked entry, call the
 * entry point, and have the completion handler and follow() each mark their half; idle() drops the
 * entry once both marks are set and its progress object is no longer published, which is what lets
 * run() return. Enumerations are not tracked: they block the calling thread on an observer's
 * Pending, once for each page or batch. The entries are guarded by mu_, and both marks end in
 * wake() so that run() tests its condition again.
 */
#include "extension/daemon/file_provider_daemon.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "extension/daemon/domain_setup.h"
#include "extension/daemon/pending.h"
#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/file_provider_manager.h"
#include "platform/fileprovider/main_queue_pump.h"

namespace tolvo::extension::daemon {
namespace {

namespace fp = platform::fileprovider;

// Serves a single page: finished_ takes one value only, so enumerate_items() makes a new observer
// for each page. The mutex is there because the callbacks may come on another thread than the one
// in wait().
class ItemsObserver final : public fp::NSFileProviderEnumerationObserver {
 public:
  void didEnumerate(const std::vector<std::shared_ptr<fp::NSFileProviderItem>>& updatedItems) override {
    std::lock_guard<std::mutex> lock(mu_);
    items_.insert(items_.end(), updatedItems.begin(), updatedItems.end());
  }
  void finishEnumeratingUpTo(const std::optional<fp::NSFileProviderPage>& nextPage) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      next_ = nextPage;
    }
    // Resolved last and outside the lock, so the waiter finds next_ already set and mu_ free. An
    // empty optional stands for success.
    finished_.resolver()(std::nullopt);
  }
  void finishEnumeratingWithError(const fp::NSError& error) override { finished_.resolver()(error); }

  // The error, or the items of this page and the page after it.
  fp::NSResult<std::optional<fp::NSFileProviderPage>> wait(std::vector<ItemPtr>& into) {
    // A value inside the optional is the failure. In that case the items this page delivered so
    // far are not copied to the caller.
    if (auto error = finished_.wait()) return std::unexpected(*error);
    std::lock_guard<std::mutex> lock(mu_);
    into.insert(into.end(), items_.begin(), items_.end());
    return next_;
  }

 private:
  std::mutex mu_;
  std::vector<ItemPtr> items_;
  std::optional<fp::NSFileProviderPage> next_;
  Pending<std::optional<fp::NSError>> finished_;
};

// Writes straight into the caller's EnumeratedChanges instead of keeping its own lists, so that
// the observers of successive batches merge into one result. Only the moreComing flag belongs to
// the single batch.
class ChangesObserver final : public fp::NSFileProviderChangeObserver {
 public:
  explicit ChangesObserver(EnumeratedChanges& into) : into_(into) {}

  void didUpdate(const std::vector<std::shared_ptr<fp::NSFileProviderItem>>& updatedItems) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& item : updatedItems) {
      const auto id = item->itemIdentifier();
      // The latest report about an identifier wins, and an identifier is never in both lists. If A
      // was deleted and is now updated, it leaves `deleted` and is appended to `updated`; an older
      // description of A is replaced, not kept beside the new one.
      std::erase(into_.deleted, id);
      std::erase_if(into_.updated, [&](const ItemPtr& known) { return known->itemIdentifier() == id; });
      into_.updated.push_back(item);
    }
  }
  void didDeleteItems(const std::vector<fp::NSFileProviderItemIdentifier>& deletedItemIdentifiers) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& id : deletedItemIdentifiers) {
      // The reverse case: with A and B in `updated`, deleting A leaves B there and puts A in
      // `deleted`. A second deletion of A adds nothing.
      std::erase_if(into_.updated, [&](const ItemPtr& known) { return known->itemIdentifier() == id; });
      if (std::find(into_.deleted.begin(), into_.deleted.end(), id) == into_.deleted.end()) into_.deleted.push_back(id);
    }
  }
  void finishEnumeratingChanges(const fp::NSFileProviderSyncAnchor& upToAnchor, bool moreComing) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // enumerate_changes() reads this field again as the starting point of the next batch, so it
      // has to be set before finished_ is resolved.
      into_.anchor = upToAnchor;
      more_ = moreComing;
    }
    finished_.resolver()(std::nullopt);
  }
  void finishEnumeratingWithError(const fp::NSError& error) override { finished_.resolver()(error); }

  // The error, or whether more batches are waiting.
  fp::NSResult<bool> wait() {
    if (auto error = finished_.wait()) return std::unexpected(*error);
    std::lock_guard<std::mutex> lock(mu_);
    return more_;
  }

 private:
  std::mutex mu_;
  EnumeratedChanges& into_;
  bool more_ = false;
  Pending<std::optional<fp::NSError>> finished_;
};

// The error wins even if the handler passes a value as well. Without an error the value goes on
// unchanged, a null item included.
template <class T>
fp::NSResult<T> failure_or(std::optional<fp::NSError> error, T value) {
  if (error) return std::unexpected(std::move(*error));
  return value;
}

}  // namespace

// One call the daemon made. `answered` is set on the extension's thread once
// `done` has returned; the other two under the daemon's mutex once the entry
// point has returned.
struct FileProviderDaemon::Tracked {
  // Atomic because answered() is static and sets it without the daemon's mutex, while idle() reads
  // it holding that mutex.
  std::atomic<bool> answered{false};
  std::shared_ptr<fp::NSProgress> progress;
  // Needed because a handler may answer before the entry point has returned; on `answered` alone,
  // idle() could drop the entry before its progress object is known.
  bool returned = false;
};

// The order matters: the group is declared before the name is read from it, and the domain is
// attached before the extension is made, so a signal sent during its construction already has a
// handler.
FileProviderDaemon::FileProviderDaemon(const ExtensionFactory& make_extension, Options options) {
  declare_entitled_app_group();
  domain_ = domain_from_configuration();
  fp::NSFileProviderManager::attachDomain(
      domain_.identifier,
      [on_signal = std::move(options.on_signal)](const fp::NSFileProviderItemIdentifier& container,
                                                 fp::NSFileProviderManager::SignalCompletion completion) {
        // Completion is reported after on_signal has returned, so a signal is not complete while
        // the listener is still working. Without a listener it completes at once, successfully.
        if (on_signal) on_signal(container);
        completion(std::nullopt);
      });
  extension_ = make_extension(domain_);
}

FileProviderDaemon::~FileProviderDaemon() {
  // Invalidated while the domain is still attached, so that a signal sent during the shutdown
  // still finds its handler.
  extension_->invalidate();
  fp::NSFileProviderManager::detachDomain(domain_.identifier);
}

std::shared_ptr<FileProviderDaemon::Tracked> FileProviderDaemon::track() {
  auto tracked = std::make_shared<Tracked>();
  std::lock_guard<std::mutex> lock(mu_);
  // Listed before the extension is called, so that run() cannot find the list empty between the
  // call and its answer. The handler shares ownership of the entry with the list.
  tracked_.push_back(tracked);
  return tracked;
}

void FileProviderDaemon::answered(const std::shared_ptr<Tracked>& tracked) {
  tracked->answered = true;
  wake();
}

void FileProviderDaemon::follow(const std::shared_ptr<Tracked>& tracked,
                                const std::shared_ptr<fp::NSProgress>& progress, ProgressListener listener) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tracked->progress = progress;
    tracked->returned = true;
  }
  if (listener && progress) {
    // Touched on the main thread only, where progress objects change.
    auto last = std::make_shared<std::pair<std::int64_t, std::int64_t>>(-1, -1);
    auto report = [listener = std::move(listener), last](const fp::NSProgress& p) {
      const std::pair<std::int64_t, std::int64_t> now{p.completedUnitCount(), p.totalUnitCount()};
      if (now == *last) return;
      *last = now;
      listener(now.first, now.second);
    };
    progress->addObserver(report);
    // Gives the listener its first report even if the progress never moves. It is queued after the
    // observer is added, so no change falls between the two; if the observer has already reported
    // (5, 10), this call finds the same pair and stays silent.
    fp::DispatchQueue::main().async([progress, report] { report(*progress); });
  }
  wake();
}

bool FileProviderDaemon::idle() {
  std::lock_guard<std::mutex> lock(mu_);
  // Asking also prunes. An entry whose handler has returned still counts while its progress object
  // is published; one without a progress object needs only the two marks.
  std::erase_if(tracked_, [](const std::shared_ptr<Tracked>& t) {
    return t->returned && t->answered &&
           (!t->progress || !t->progress->isPublished());
  });
  return tracked_.empty() && fp::NSFileProviderManager::signalsInFlight() == 0;
}

void FileProviderDaemon::run(const std::function<bool()>& finished) {
  // idle() is asked only once finished() holds, so completed entries stay in the list until then.
  // The drain afterwards runs what is still queued on the main queue.
  fp::MainQueuePump::runUntil([&] { return finished() && idle(); });
  (void)fp::MainQueuePump::drain();
}

void FileProviderDaemon::wake() { fp::MainQueuePump::wake(); }

void FileProviderDaemon::item(const fp::NSFileProviderItemIdentifier& identifier,
                              std::function<void(fp::NSResult<ItemPtr>)> done) {
  auto tracked = track();
  auto progress = extension_->item(identifier, {},
                                    [tracked, done = std::move(done)](ItemPtr item, std::optional<fp::NSError> error) {
                                      // `done` comes before answered(), so run() cannot return
                                      // while the caller's handler is still running. The other
                                      // entry points keep the same order.
                                      done(failure_or(std::move(error), std::move(item)));
                                      answered(tracked);
                                    });
  follow(tracked, progress, nullptr);
}

void FileProviderDaemon::fetch_contents(const fp::NSFileProviderItemIdentifier& identifier, ProgressListener progress,
                                        std::function<void(fp::NSResult<FetchedContents>)> done) {
  auto tracked = track();
  auto object = extension_->fetchContents(
      identifier, std::nullopt, {},
      [tracked, done = std::move(done)](std::optional<std::filesystem::path> url, ItemPtr item,
                                        std::optional<fp::NSError> error) {
        // A success must carry a path, so an answer with neither error nor file is turned into a
        // "server unreachable" error. An error the extension did give is passed on as it is.
        if (error || !url) {
          done(std::unexpected(error.value_or(fp::NSError(fp::NSFileProviderErrorDomain,
                                                          fp::NSFileProviderErrorServerUnreachable))));
        } else {
          done(FetchedContents{std::move(*url), std::move(item)});
        }
        answered(tracked);
      });
  follow(tracked, object, std::move(progress));
}

void FileProviderDaemon::create_item(ItemPtr item_template, std::optional<std::filesystem::path> contents,
                                     ProgressListener progress, std::function<void(fp::NSResult<ItemPtr>)> done) {
  auto tracked = track();
  // Name and parent are always announced for a new item; the contents flag is added only when a
  // local path is given, so a folder made without contents does not claim to have them.
  const auto fields = fp::NSFileProviderItemFilename | fp::NSFileProviderItemParentItemIdentifier |
                      (contents ? fp::NSFileProviderItemContents : fp::NSFileProviderItemFields{});
  auto object = extension_->createItem(item_template, fields, contents, {}, {},
                                       [tracked, done = std::move(done)](ItemPtr item, fp::NSFileProviderItemFields,
                                                                         bool, std::optional<fp::NSError> error) {
                                         done(failure_or(std::move(error), std::move(item)));
                                         answered(tracked);
                                       });
  follow(tracked, object, std::move(progress));
}

void FileProviderDaemon::modify_item(ItemPtr item, fp::NSFileProviderItemFields changed,
                                     std::optional<std::filesystem::path> contents, ProgressListener progress,
                                     std::function<void(fp::NSResult<ItemPtr>)> done) {
  auto tracked = track();
  // The item must not be null, since its own version is read here as the base version of the
  // change. The handler's pending fields and its flag are ignored; only the item or the error
  // reaches the caller.
  auto object =
      extension_->modifyItem(item, item->itemVersion(), changed, contents, {}, {},
                             [tracked, done = std::move(done)](ItemPtr changed_item, fp::NSFileProviderItemFields, bool,
                                                               std::optional<fp::NSError> error) {
                               done(failure_or(std::move(error), std::move(changed_item)));
                               answered(tracked);
                             });
  follow(tracked, object, std::move(progress));
}

void FileProviderDaemon::delete_item(const fp::NSFileProviderItemIdentifier& identifier,
                                     std::function<void(fp::NSResult<void>)> done) {
  auto tracked = track();
  // Recursive deletion is always requested, so a folder is deleted with its contents. A caller
  // that wants to refuse folders that are not empty has to check beforehand.
  auto object = extension_->deleteItem(identifier, {}, fp::NSFileProviderDeleteItemRecursive, {},
                                       [tracked, done = std::move(done)](std::optional<fp::NSError> error) {
                                         if (error) {
                                           done(std::unexpected(std::move(*error)));
                                         } else {
                                           done({});
                                         }
                                         answered(tracked);
                                       });
  follow(tracked, object, nullptr);
}

fp::NSResult<std::vector<ItemPtr>> FileProviderDaemon::enumerate_items(
    const fp::NSFileProviderItemIdentifier& container) {
  auto enumerator = extension_->enumerator(container, {});
  if (!enumerator) return std::unexpected(enumerator.error());
  std::vector<ItemPtr> items;
  std::optional<fp::NSFileProviderPage> page = fp::NSFileProviderInitialPageSortedByName;
  // Ends when a page names no successor. Items accumulate over the pages, but an error on a later
  // page returns the error alone and drops what earlier pages gave.
  while (page) {
    auto observer = std::make_shared<ItemsObserver>();
    (*enumerator)->enumerateItems(observer, *page);
    auto next = observer->wait(items);
    if (!next) {
      (*enumerator)->invalidate();
      return std::unexpected(next.error());
    }
    page = *next;
  }
  (*enumerator)->invalidate();
  return items;
}

fp::NSResult<EnumeratedChanges> FileProviderDaemon::enumerate_changes(const fp::NSFileProviderItemIdentifier& container,
                                                                      const fp::NSFileProviderSyncAnchor& anchor) {
  auto enumerator = extension_->enumerator(container, {});
  if (!enumerator) return std::unexpected(enumerator.error());
  EnumeratedChanges changes;
  changes.anchor = anchor;
  // Each batch starts at the anchor the previous one stored. Asked from A, a first batch ending at
  // B with more to come leads to a request from B; if that ends at C with nothing more, the result
  // carries C. An error discards the merged changes, so the caller still has its old anchor to
  // start from.
  for (bool more = true; more;) {
    auto observer = std::make_shared<ChangesObserver>(changes);
    (*enumerator)->enumerateChanges(observer, changes.anchor);
    auto next = observer->wait();
    if (!next) {
      (*enumerator)->invalidate();
      return std::unexpected(next.error());
    }
    more = *next;
  }
  (*enumerator)->invalidate();
  return changes;
}

fp::NSResult<std::optional<fp::NSFileProviderSyncAnchor>> FileProviderDaemon::current_sync_anchor(
    const fp::NSFileProviderItemIdentifier& container) {
  auto enumerator = extension_->enumerator(container, {});
  if (!enumerator) return std::unexpected(enumerator.error());
  Pending<std::optional<fp::NSFileProviderSyncAnchor>> anchor;
  (*enumerator)->currentSyncAnchor(anchor.resolver());
  // Waits before invalidating, because the enumerator may answer later from another thread.
  auto out = anchor.wait();
  (*enumerator)->invalidate();
  return out;
}

}  // namespace tolvo::extension::daemon
