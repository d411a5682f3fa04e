/*
 * Builds the item objects that the create and modify requests hand to the extension, working out
 * whatever the caller leaves unsaid.
 */
#include "extension/daemon/item_description.h"

#include "extension/tolvo_identifier.h"

namespace tolvo::extension::daemon {

namespace fp = platform::fileprovider;

std::shared_ptr<fp::NSFileProviderItem> describe_new_item(const fp::NSFileProviderItemIdentifier& parent,
                                                          std::string filename, bool folder) {
  return std::make_shared<ItemDescription>("", parent, std::move(filename),
                                           folder ? fp::UTType::folder() : fp::UTType::data());
}

std::shared_ptr<fp::NSFileProviderItem> describe_existing_item(
    const fp::NSFileProviderItemIdentifier& identifier,
    const std::optional<fp::NSFileProviderItemIdentifier>& new_parent, const std::optional<std::string>& new_filename) {
  const std::string path = TolvoIdentifier::path(identifier);
  const std::size_t slash = path.rfind('/');
  // For the path "docs/a.txt" the last slash is at 4, so the name is "a.txt"; a path without a
  // slash is itself the name.
  std::string filename = slash == std::string::npos ? path : path.substr(slash + 1);
  // A value given by the caller replaces the derived one, each independently, so a rename keeps
  // the parent and a move keeps the name. The content type stays unset.
  return std::make_shared<ItemDescription>(identifier,
                                           new_parent.value_or(TolvoIdentifier::parentDirectoryIdentifier(path)),
                                           new_filename.value_or(std::move(filename)));
}

}  // namespace tolvo::extension::daemon
