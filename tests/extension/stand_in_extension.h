// StandInExtension: an extension object with no bucket behind it, for testing
// what drives one (the daemon piece, the host's session, the mount's file
// system) through NSFileProviderReplicatedExtension alone. It keeps a small
// tree of items that the test puts in, answers the entry points from it as
// the real extension answers from the bucket (completion handlers on a global
// queue, enumerations on the calling thread), and answers an entry point the
// test has made fail with the error given instead. Every call is recorded.
//
// Items are named as the extension names them (the bridge's identifiers of
// their paths), so what a host builds from an identifier holds here too.
//
//   auto stand_in = std::make_shared<StandInExtension>();
//   stand_in->put(StandInItem::folder("docs"));
//   stand_in->put(StandInItem::file("docs/a.txt", 5));
//   stand_in->fail("deleteItem", read_only_error());
//   FileProviderDaemon daemon(stand_in->factory(), {});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extension/tolvo_identifier.h"
#include "platform/fileprovider/dispatch_queue.h"
#include "platform/fileprovider/file_provider_extension.h"
#include "platform/fileprovider/ns_error.h"
#include "tests/extension/extension_test_support.h"

namespace tolvo::extension::test {

class StandInItem final : public fp::NSFileProviderItem {
 public:
  // `path` as the bucket has it ("" the root folder).
  StandInItem(std::string path, bool folder, std::uint64_t size)
      : path_(std::move(path)),
        identifier_(path_.empty() ? fp::NSFileProviderRootContainerItemIdentifier : bridge_id(path_, folder)),
        folder_(folder),
        size_(size) {}
  [[nodiscard]] static std::shared_ptr<StandInItem> folder(std::string path) {
    return std::make_shared<StandInItem>(std::move(path), true, 0);
  }
  [[nodiscard]] static std::shared_ptr<StandInItem> file(std::string path, std::uint64_t size) {
    return std::make_shared<StandInItem>(std::move(path), false, size);
  }
  [[nodiscard]] const std::string& path() const { return path_; }

  fp::NSFileProviderItemIdentifier itemIdentifier() const override { return identifier_; }
  fp::NSFileProviderItemIdentifier parentItemIdentifier() const override {
    return TolvoIdentifier::parentDirectoryIdentifier(path_);
  }
  std::string filename() const override { return path_.substr(path_.rfind('/') + 1); }
  std::optional<fp::UTType> contentType() const override { return folder_ ? fp::UTType::folder() : fp::UTType::data(); }
  std::optional<std::uint64_t> documentSize() const override {
    return folder_ ? std::nullopt : std::optional<std::uint64_t>(size_);
  }
  fp::NSFileProviderItemVersion itemVersion() const override { return {"v-" + path_, "v-" + path_}; }

  [[nodiscard]] bool is_folder() const { return folder_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  std::string path_;
  std::string identifier_;
  bool folder_;
  std::uint64_t size_;
};

class StandInExtension final : public fp::NSFileProviderReplicatedExtension,
                               public std::enable_shared_from_this<StandInExtension> {
 public:
  // One entry point as it was called: the item (the container for
  // "enumerator"), and for createItem and modifyItem the fields given and the
  // parent and name the described item carried.
  struct Call {
    std::string entry;
    fp::NSFileProviderItemIdentifier identifier;
    fp::NSFileProviderItemFields fields;
    fp::NSFileProviderItemIdentifier parent;
    std::string filename;
  };

  // For the daemon: hands over this object.
  [[nodiscard]] std::function<std::shared_ptr<fp::NSFileProviderReplicatedExtension>(const fp::NSFileProviderDomain&)>
  factory() {
    return [self = shared_from_this()](const fp::NSFileProviderDomain&) { return self; };
  }

  // Adds the item, or replaces the one with its identifier.
  void put(const std::shared_ptr<StandInItem>& item) {
    std::lock_guard<std::mutex> lock(mu_);
    items_[item->itemIdentifier()] = item;
  }
  // From now on `entry` ("item", "enumerateItems", "fetchContents",
  // "createItem", "modifyItem", "deleteItem") answers `error`.
  void fail(const std::string& entry, fp::NSError error) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.insert_or_assign(entry, std::move(error));
  }
  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  void invalidate() override {}

  std::shared_ptr<fp::NSProgress> item(const fp::NSFileProviderItemIdentifier& identifier,
                                       const fp::NSFileProviderRequest& /*request*/,
                                       ItemCompletion completionHandler) override {
    auto [failure, found] = take("item", {"item", identifier, {}, {}, {}}, identifier);
    if (!failure && !found) failure = fp::NSError(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem);
    answer([completionHandler, failure, found] { completionHandler(failure ? nullptr : found, failure); });
    return std::make_shared<fp::NSProgress>(1);
  }

  fp::NSResult<std::shared_ptr<fp::NSFileProviderEnumerator>> enumerator(
      const fp::NSFileProviderItemIdentifier& containerItemIdentifier,
      const fp::NSFileProviderRequest& /*request*/) override {
    record({"enumerator", containerItemIdentifier, {}, {}, {}});
    return std::make_shared<Enumerator>(shared_from_this(), containerItemIdentifier);
  }

  std::shared_ptr<fp::NSProgress> fetchContents(const fp::NSFileProviderItemIdentifier& itemIdentifier,
                                                const std::optional<fp::NSFileProviderItemVersion>& /*version*/,
                                                const fp::NSFileProviderRequest& /*request*/,
                                                FetchCompletion completionHandler) override {
    // It holds no contents: a fetch answers its failure, or that the server
    // cannot be reached.
    auto failure = take("fetchContents", {"fetchContents", itemIdentifier, {}, {}, {}}, {}).first;
    const fp::NSError error =
        failure.value_or(fp::NSError(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorServerUnreachable));
    answer([completionHandler, error] { completionHandler(std::nullopt, nullptr, error); });
    return std::make_shared<fp::NSProgress>(1);
  }

  std::shared_ptr<fp::NSProgress> createItem(const std::shared_ptr<fp::NSFileProviderItem>& itemTemplate,
                                             fp::NSFileProviderItemFields fields,
                                             const std::optional<std::filesystem::path>& /*url*/,
                                             fp::NSFileProviderCreateItemOptions /*options*/,
                                             const fp::NSFileProviderRequest& /*request*/,
                                             MutationCompletion completionHandler) override {
    const auto type = itemTemplate->contentType();
    auto made = std::make_shared<StandInItem>(path_in(itemTemplate->parentItemIdentifier(), itemTemplate->filename()),
                                              type && type->conforms(fp::UTType::folder()), 0);
    auto failure = take("createItem",
                        {"createItem", itemTemplate->itemIdentifier(), fields, itemTemplate->parentItemIdentifier(),
                         itemTemplate->filename()},
                        {})
                       .first;
    if (!failure) put(made);
    answer([completionHandler, failure, made] { completionHandler(failure ? nullptr : made, {}, false, failure); });
    return std::make_shared<fp::NSProgress>(1);
  }

  std::shared_ptr<fp::NSProgress> modifyItem(const std::shared_ptr<fp::NSFileProviderItem>& item,
                                             const fp::NSFileProviderItemVersion& /*baseVersion*/,
                                             fp::NSFileProviderItemFields changedFields,
                                             const std::optional<std::filesystem::path>& /*newContents*/,
                                             fp::NSFileProviderModifyItemOptions /*options*/,
                                             const fp::NSFileProviderRequest& /*request*/,
                                             MutationCompletion completionHandler) override {
    const auto identifier = item->itemIdentifier();
    auto [failure, found] =
        take("modifyItem", {"modifyItem", identifier, changedFields, item->parentItemIdentifier(), item->filename()},
             identifier);
    if (!failure && !found) failure = fp::NSError(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem);
    std::shared_ptr<StandInItem> changed;
    if (!failure) {
      // Its identifier follows its path, as the extension's does.
      changed = std::make_shared<StandInItem>(path_in(item->parentItemIdentifier(), item->filename()),
                                              found->is_folder(), found->size());
      std::lock_guard<std::mutex> lock(mu_);
      items_.erase(identifier);
      items_[changed->itemIdentifier()] = changed;
    }
    answer([completionHandler, failure, changed] { completionHandler(changed, {}, false, failure); });
    return std::make_shared<fp::NSProgress>(1);
  }

  std::shared_ptr<fp::NSProgress> deleteItem(const fp::NSFileProviderItemIdentifier& identifier,
                                             const fp::NSFileProviderItemVersion& /*baseVersion*/,
                                             fp::NSFileProviderDeleteItemOptions /*options*/,
                                             const fp::NSFileProviderRequest& /*request*/,
                                             DeleteCompletion completionHandler) override {
    auto [failure, found] = take("deleteItem", {"deleteItem", identifier, {}, {}, {}}, identifier);
    if (!failure && !found) failure = fp::NSError(fp::NSFileProviderErrorDomain, fp::NSFileProviderErrorNoSuchItem);
    if (!failure) {
      std::lock_guard<std::mutex> lock(mu_);
      items_.erase(identifier);
    }
    answer([completionHandler, failure] { completionHandler(failure); });
    return std::make_shared<fp::NSProgress>(1);
  }

 private:
  class Enumerator final : public fp::NSFileProviderEnumerator {
   public:
    Enumerator(std::shared_ptr<StandInExtension> owner, fp::NSFileProviderItemIdentifier container)
        : owner_(std::move(owner)), container_(std::move(container)) {}
    void invalidate() override {}
    void enumerateItems(const std::shared_ptr<fp::NSFileProviderEnumerationObserver>& observer,
                        const fp::NSFileProviderPage& /*page*/) override {
      if (auto failure = owner_->take("enumerateItems", {"enumerateItems", container_, {}, {}, {}}, {}).first) {
        observer->finishEnumeratingWithError(*failure);
        return;
      }
      observer->didEnumerate(owner_->children(container_));
      observer->finishEnumeratingUpTo(std::nullopt);
    }
    void enumerateChanges(const std::shared_ptr<fp::NSFileProviderChangeObserver>& observer,
                          const fp::NSFileProviderSyncAnchor& syncAnchor) override {
      observer->finishEnumeratingChanges(syncAnchor, false);
    }
    void currentSyncAnchor(
        std::function<void(std::optional<fp::NSFileProviderSyncAnchor>)> completionHandler) override {
      completionHandler(fp::NSFileProviderSyncAnchor{std::string(8, '\0')});
    }

   private:
    std::shared_ptr<StandInExtension> owner_;
    fp::NSFileProviderItemIdentifier container_;
  };

  void record(Call call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  // Records the call; gives the failure made for `entry` and the item known
  // as `identifier` (the root folder for the root container).
  std::pair<std::optional<fp::NSError>, std::shared_ptr<StandInItem>> take(
      const std::string& entry, Call call, const fp::NSFileProviderItemIdentifier& identifier) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    std::optional<fp::NSError> failure;
    if (auto f = failures_.find(entry); f != failures_.end()) failure = f->second;
    if (identifier == fp::NSFileProviderRootContainerItemIdentifier) {
      return {failure, StandInItem::folder("")};
    }
    const auto found = items_.find(identifier);
    return {failure, found == items_.end() ? nullptr : found->second};
  }

  std::vector<std::shared_ptr<fp::NSFileProviderItem>> children(const fp::NSFileProviderItemIdentifier& container) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::shared_ptr<fp::NSFileProviderItem>> out;
    for (const auto& [id, item] : items_) {
      if (item->parentItemIdentifier() == container) out.push_back(item);
    }
    return out;
  }

  static std::string path_in(const fp::NSFileProviderItemIdentifier& parent, const std::string& filename) {
    const std::string folder = TolvoIdentifier::path(parent);
    return folder.empty() ? filename : folder + "/" + filename;
  }

  // Completion handlers run on a global queue, as the extension's do.
  static void answer(std::function<void()> work) {
    fp::DispatchQueue::global(fp::DispatchQoS::userInitiated).async(std::move(work));
  }

  mutable std::mutex mu_;
  std::map<fp::NSFileProviderItemIdentifier, std::shared_ptr<StandInItem>> items_;
  std::map<std::string, fp::NSError> failures_;
  std::vector<Call> calls_;
};

}  // namespace tolvo::extension::test
