// NSFileProviderItem: what the framework asks of an item. The framework (the
// host here) reads the properties on any thread; items are not changed once
// handed over.
//
// Members the protocol marks optional have defaults; contentType() answering
// nothing means "not implemented", which the framework's item templates do.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/fileprovider/date.h"
#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/ut_type.h"

namespace tolvo::platform::fileprovider {

using NSFileProviderUserInfoValue = std::variant<std::string, bool, Date>;
using NSFileProviderUserInfo = std::map<std::string, NSFileProviderUserInfoValue>;
// Extended attribute names to their bytes.
using NSFileProviderExtendedAttributes = std::map<std::string, std::string>;

class NSFileProviderItem {
 public:
  virtual ~NSFileProviderItem() = default;

  [[nodiscard]] virtual NSFileProviderItemIdentifier itemIdentifier() const = 0;
  [[nodiscard]] virtual NSFileProviderItemIdentifier parentItemIdentifier() const = 0;
  [[nodiscard]] virtual std::string filename() const = 0;

  [[nodiscard]] virtual std::optional<UTType> contentType() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<std::uint64_t> documentSize() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<Date> creationDate() const { return std::nullopt; }
  [[nodiscard]] virtual std::optional<NSFileProviderUserInfo> userInfo() const { return std::nullopt; }
  [[nodiscard]] virtual NSFileProviderExtendedAttributes extendedAttributes() const { return {}; }
  [[nodiscard]] virtual NSFileProviderItemVersion itemVersion() const { return {}; }
  [[nodiscard]] virtual bool isUploaded() const { return true; }
  [[nodiscard]] virtual bool isDownloaded() const { return true; }
  [[nodiscard]] virtual bool isMostRecentVersionDownloaded() const { return true; }
  [[nodiscard]] virtual NSFileProviderContentPolicy contentPolicy() const {
    return NSFileProviderContentPolicyInherited;
  }
  [[nodiscard]] virtual NSFileProviderItemCapabilities capabilities() const {
    return NSFileProviderItemCapabilitiesAllowsReading | NSFileProviderItemCapabilitiesAllowsWriting |
           NSFileProviderItemCapabilitiesAllowsReparenting |
           NSFileProviderItemCapabilitiesAllowsRenaming |
           NSFileProviderItemCapabilitiesAllowsTrashing | NSFileProviderItemCapabilitiesAllowsDeleting;
  }
};

}  // namespace tolvo::platform::fileprovider
