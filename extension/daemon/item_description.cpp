#include "extension/daemon/item_description.h"

#include "extension/tolvo_identifier.h"

namespace tolvo::extension::daemon {

namespace fp = platform::fileprovider;

std::shared_ptr<fp::NSFileProviderItem> describeNewItem(const fp::NSFileProviderItemIdentifier& parent,
                                                        std::string filename, bool folder) {
  return std::make_shared<ItemDescription>("", parent, std::move(filename),
                                           folder ? fp::UTType::folder() : fp::UTType::data());
}

std::shared_ptr<fp::NSFileProviderItem> describeExistingItem(const fp::NSFileProviderItemIdentifier& identifier,
                                                             const std::optional<fp::NSFileProviderItemIdentifier>& newParent,
                                                             const std::optional<std::string>& newFilename) {
  const std::string path = TolvoIdentifier::path(identifier);
  const std::size_t slash = path.rfind('/');
  std::string filename = slash == std::string::npos ? path : path.substr(slash + 1);
  return std::make_shared<ItemDescription>(identifier,
                                           newParent.value_or(TolvoIdentifier::parentDirectoryIdentifier(path)),
                                           newFilename.value_or(std::move(filename)));
}

}  // namespace tolvo::extension::daemon
