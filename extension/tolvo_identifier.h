// Item identifiers and paths. The bridge names every item "root" or "tolvo_"
// followed by the URL-safe Base64 (no "=" fill) of "d:" or "f:" and the
// item's path; the extension turns identifiers back into paths and builds
// folder identifiers itself (file identifiers always come from the bridge).
// No state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/fileprovider/file_provider_types.h"

namespace tolvo::extension {

class TolvoIdentifier {
 public:
  TolvoIdentifier() = delete;

  // path(for:): the item's path, "/" trimmed at both ends. The root, the
  // working set, the trash and every identifier that does not decode give
  // the empty path (the root folder).
  [[nodiscard]] static std::string path(std::string_view identifier);
  // directoryIdentifier(for:): the root container identifier for the root.
  [[nodiscard]] static platform::fileprovider::NSFileProviderItemIdentifier directoryIdentifier(
      std::string_view path);
  // parentDirectoryIdentifier(for:): the folder that holds the path's item.
  [[nodiscard]] static platform::fileprovider::NSFileProviderItemIdentifier parentDirectoryIdentifier(
      std::string_view path);
};

}  // namespace tolvo::extension
