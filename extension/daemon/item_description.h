// How the system describes an item when it asks the extension to create or
// change one: an identifier, the parent, the name and, for a new item, its
// content type (folder or data). Nothing else is read by the extension.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/fileprovider/file_provider_item.h"

namespace tolvo::extension::daemon {

class ItemDescription final : public platform::fileprovider::NSFileProviderItem {
 public:
  ItemDescription(platform::fileprovider::NSFileProviderItemIdentifier identifier,
                  platform::fileprovider::NSFileProviderItemIdentifier parent, std::string filename,
                  std::optional<platform::fileprovider::UTType> content_type = std::nullopt)
      : identifier_(std::move(identifier)),
        parent_(std::move(parent)),
        filename_(std::move(filename)),
        content_type_(std::move(content_type)) {}

  platform::fileprovider::NSFileProviderItemIdentifier itemIdentifier() const override { return identifier_; }
  platform::fileprovider::NSFileProviderItemIdentifier parentItemIdentifier() const override { return parent_; }
  std::string filename() const override { return filename_; }
  std::optional<platform::fileprovider::UTType> contentType() const override { return content_type_; }

 private:
  platform::fileprovider::NSFileProviderItemIdentifier identifier_;
  platform::fileprovider::NSFileProviderItemIdentifier parent_;
  std::string filename_;
  std::optional<platform::fileprovider::UTType> content_type_;
};

// A new item under `parent`: a folder or a file. The identifier is the
// system's placeholder until the extension answers with the real one.
[[nodiscard]] std::shared_ptr<platform::fileprovider::NSFileProviderItem> describe_new_item(
    const platform::fileprovider::NSFileProviderItemIdentifier& parent, std::string filename, bool folder);

// An existing item as the system last saw it, with a new parent and/or name
// where given. The parent and name it last saw follow from the identifier,
// which the extension made from the item's path.
[[nodiscard]] std::shared_ptr<platform::fileprovider::NSFileProviderItem> describe_existing_item(
    const platform::fileprovider::NSFileProviderItemIdentifier& identifier,
    const std::optional<platform::fileprovider::NSFileProviderItemIdentifier>& new_parent,
    const std::optional<std::string>& new_filename);

}  // namespace tolvo::extension::daemon
