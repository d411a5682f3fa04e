// FileProviderDaemon: drives one extension object the way the system's File
// Provider daemon does, for programs that stand in for it here (the JSON-lines
// host, the FUSE mount). It declares the App Group, attaches the domain so
// that the extension's enumerator signals have somewhere to go, creates the
// extension object, calls its entry points and hands their answers on, and
// keeps the main queue running while any of that is under way.
//
// It knows the extension only as the system does, through
// NSFileProviderReplicatedExtension, and has it made by the factory it is
// given: the programs pass FileProviderExtension::create, tests may pass a
// stand-in.
//
// Threads:
// - Construct, run() and destroy on the main thread. run() is where the
//   main queue runs: progress changes, which the extension and the bridge's
//   transfer threads hand to it and wait for, happen only while it runs.
// - The calls below may be made from any other thread (or from the main
//   thread through Pending<T>::wait(), which keeps the queue running). The
//   asynchronous ones return at once; their `done` runs once, on one of the
//   extension's threads. Progress listeners run on the main thread.
// - Enumerations are made on the calling thread, as the framework does, and
//   block it until the last page is in: never call them on the main thread.
//
// A call counts as outstanding from the moment it is made until its `done`
// has returned and its progress object has finished; run(finished) returns
// only when finished() holds, nothing is outstanding and every signal the
// extension sent has been handed to on_signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fileprovider/file_provider_extension.h"
#include "platform/fileprovider/file_provider_item.h"
#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/ns_error.h"
#include "platform/fileprovider/ns_progress.h"

namespace tolvo::extension::daemon {

using ItemPtr = std::shared_ptr<platform::fileprovider::NSFileProviderItem>;

struct FetchedContents {
  std::filesystem::path url;  // the local file with the contents
  ItemPtr item;
};

struct EnumeratedChanges {
  std::vector<ItemPtr> updated;
  std::vector<platform::fileprovider::NSFileProviderItemIdentifier> deleted;
  platform::fileprovider::NSFileProviderSyncAnchor anchor;  // to ask from next time
};

// (done, total) of a request's progress object, on the main thread, each
// time the pair changes (the first report gives the state when the listener
// was attached).
using ProgressListener = std::function<void(std::int64_t done, std::int64_t total)>;

// Makes the extension object for a domain, as the system does with the
// extension's principal class. Called once, on the main thread.
using ExtensionFactory = std::function<std::shared_ptr<platform::fileprovider::NSFileProviderReplicatedExtension>(
    const platform::fileprovider::NSFileProviderDomain&)>;

class FileProviderDaemon {
 public:
  struct Options {
    // Each container the extension asks to have enumerated again; called on
    // a global queue, possibly on several threads at once.
    std::function<void(const platform::fileprovider::NSFileProviderItemIdentifier&)> on_signal;
  };

  // Main thread: declares the App Group, attaches the domain named from the
  // configuration, and creates the extension object with `make_extension`
  // (which must not be empty).
  FileProviderDaemon(const ExtensionFactory& make_extension, Options options);
  // Main thread, after run() has returned: invalidates the extension and
  // detaches the domain.
  ~FileProviderDaemon();
  FileProviderDaemon(const FileProviderDaemon&) = delete;
  FileProviderDaemon& operator=(const FileProviderDaemon&) = delete;

  [[nodiscard]] const platform::fileprovider::NSFileProviderDomain& domain() const noexcept { return domain_; }
  [[nodiscard]] platform::fileprovider::NSFileProviderReplicatedExtension& extension() const noexcept {
    return *extension_;
  }

  void item(const platform::fileprovider::NSFileProviderItemIdentifier& identifier,
            std::function<void(platform::fileprovider::NSResult<ItemPtr>)> done);
  void fetch_contents(const platform::fileprovider::NSFileProviderItemIdentifier& identifier, ProgressListener progress,
                      std::function<void(platform::fileprovider::NSResult<FetchedContents>)> done);
  // `item_template` from describe_new_item(); `contents` a local file or folder.
  void create_item(ItemPtr item_template, std::optional<std::filesystem::path> contents, ProgressListener progress,
                   std::function<void(platform::fileprovider::NSResult<ItemPtr>)> done);
  // `item` from describe_existing_item(); `changed` the fields that differ.
  void modify_item(ItemPtr item, platform::fileprovider::NSFileProviderItemFields changed,
                   std::optional<std::filesystem::path> contents, ProgressListener progress,
                   std::function<void(platform::fileprovider::NSResult<ItemPtr>)> done);
  void delete_item(const platform::fileprovider::NSFileProviderItemIdentifier& identifier,
                   std::function<void(platform::fileprovider::NSResult<void>)> done);

  // Every page of the container's items.
  [[nodiscard]] platform::fileprovider::NSResult<std::vector<ItemPtr>> enumerate_items(
      const platform::fileprovider::NSFileProviderItemIdentifier& container);
  // Every batch of changes since `anchor`, merged (a later batch wins).
  [[nodiscard]] platform::fileprovider::NSResult<EnumeratedChanges> enumerate_changes(
      const platform::fileprovider::NSFileProviderItemIdentifier& container,
      const platform::fileprovider::NSFileProviderSyncAnchor& anchor);
  // Nothing when the enumerator has no anchor to give; the extension's
  // refusal of the container as the error.
  [[nodiscard]] platform::fileprovider::NSResult<std::optional<platform::fileprovider::NSFileProviderSyncAnchor>>
  current_sync_anchor(const platform::fileprovider::NSFileProviderItemIdentifier& container);

  // Main thread: runs the main queue until finished() holds and the system
  // is idle (see the banner). finished() is looked at after every task and
  // after wake().
  void run(const std::function<bool()>& finished);
  // Any thread: makes run() look at finished() again.
  static void wake();

 private:
  struct Tracked;
  // Registers a call before it is made; answered() marks its `done` as
  // returned, follow() records its progress object once the entry point
  // has returned (and attaches the listener).
  std::shared_ptr<Tracked> track();
  static void answered(const std::shared_ptr<Tracked>& tracked);
  void follow(const std::shared_ptr<Tracked>& tracked, const std::shared_ptr<platform::fileprovider::NSProgress>& progress,
              ProgressListener listener);
  [[nodiscard]] bool idle();

  platform::fileprovider::NSFileProviderDomain domain_;
  std::shared_ptr<platform::fileprovider::NSFileProviderReplicatedExtension> extension_;
  std::mutex mu_;
  std::list<std::shared_ptr<Tracked>> tracked_;
};

}  // namespace tolvo::extension::daemon
