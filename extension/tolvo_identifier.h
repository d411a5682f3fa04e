// Item identifiers and paths. The bridge names every item "root" or "tolvo_"
// followed by the URL-safe Base64 (no "=" fill) of "d:" or "f:" and the
// item's path; the extension turns identifiers back into paths and builds
// folder identifiers itself (file identifiers always come from the bridge).
// No state; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/fileprovider/file_provider_types.h"
#include "platform/fileprovider/ns_error.h"

namespace tolvo::extension {

class TolvoIdentifier {
 public:
  TolvoIdentifier() = delete;

  // path(for:): the item's path, "/" trimmed at both ends. The root, the
  // working set, the trash and every identifier that does not decode give
  // the empty path (the root folder). For logs and locations only: what an
  // entry point acts on comes from decode().
  [[nodiscard]] static std::string path(std::string_view identifier);

  // What an identifier names, as an entry point must read it before it acts.
  struct Decoded {
    std::string path;  // "/" trimmed; empty for the root
    bool isDirectory = true;
  };
  // The root container, "root" and the working set name the root folder;
  // "tolvo_" identifiers name the folder ("d:") or file ("f:") at their path
  // (a file needs a path). Anything else, the trash included, names no item
  // of this domain: NSFileProviderErrorNoSuchItem, never the root.
  [[nodiscard]] static platform::fileprovider::NSResult<Decoded> decode(std::string_view identifier);
  // The path of the folder the identifier names, for parents and containers;
  // a file's identifier fails as decode() fails, with -1005.
  [[nodiscard]] static platform::fileprovider::NSResult<std::string> decodeFolder(std::string_view identifier);
  // directoryIdentifier(for:): the root container identifier for the root.
  [[nodiscard]] static platform::fileprovider::NSFileProviderItemIdentifier directoryIdentifier(
      std::string_view path);
  // parentDirectoryIdentifier(for:): the folder that holds the path's item.
  [[nodiscard]] static platform::fileprovider::NSFileProviderItemIdentifier parentDirectoryIdentifier(
      std::string_view path);
};

}  // namespace tolvo::extension
