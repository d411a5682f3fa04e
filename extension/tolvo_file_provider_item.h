// The item handed to the framework: every property derived from one bridge
// record as it was reported. Items never change once made; capabilities()
// alone reads the configuration's read-only switch afresh on every call.
#pragma once

#include "extension/item_meta_payload.h"
#include "platform/fileprovider/file_provider_item.h"

namespace tolvo::extension {

class TolvoFileProviderItem final : public platform::fileprovider::NSFileProviderItem {
 public:
  explicit TolvoFileProviderItem(ItemMetaPayload meta) : meta_(std::move(meta)) {}

  [[nodiscard]] const ItemMetaPayload& meta() const noexcept { return meta_; }

  // The rules of itemIdentifier and parentItemIdentifier, for callers that
  // hold only a record (the change journal, the journal recorders): the
  // root container identifier for the root item and, as parent, for items
  // whose parent is "root".
  [[nodiscard]] static platform::fileprovider::NSFileProviderItemIdentifier itemIdentifier(
      const ItemMetaPayload& meta);
  [[nodiscard]] static platform::fileprovider::NSFileProviderItemIdentifier parentItemIdentifier(
      const ItemMetaPayload& meta);

  platform::fileprovider::NSFileProviderItemIdentifier itemIdentifier() const override;
  platform::fileprovider::NSFileProviderItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  std::optional<platform::fileprovider::UTType> contentType() const override;
  std::optional<std::uint64_t> documentSize() const override;
  std::optional<platform::fileprovider::Date> contentModificationDate() const override;
  std::optional<platform::fileprovider::Date> creationDate() const override;
  std::optional<platform::fileprovider::NSFileProviderUserInfo> userInfo() const override;
  platform::fileprovider::NSFileProviderExtendedAttributes extendedAttributes() const override;
  platform::fileprovider::NSFileProviderItemVersion itemVersion() const override;
  bool isUploaded() const override;
  bool isDownloaded() const override;
  bool isMostRecentVersionDownloaded() const override;
  platform::fileprovider::NSFileProviderContentPolicy contentPolicy() const override;
  platform::fileprovider::NSFileProviderItemCapabilities capabilities() const override;

 private:
  [[nodiscard]] bool isRoot() const noexcept { return meta_.path.empty(); }
  ItemMetaPayload meta_;
};

}  // namespace tolvo::extension
