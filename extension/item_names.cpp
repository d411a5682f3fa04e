#include "extension/item_names.h"

#include "common/text.h"

namespace tolvo::extension {

namespace fp = platform::fileprovider;

// The bridge trims blanks around every path segment, drops empty segments and
// splits at "/", and C texts end at NUL: a name that any of these would
// change would create, overwrite or move another object than the one named,
// so it is refused before anything is sent.
fp::NSResult<void> checkItemName(const std::string& name) {
  std::string reason;
  if (name.empty()) {
    reason = "An item needs a name.";
  } else if (name.find('\0') != std::string::npos) {
    reason = "A name cannot contain a NUL character.";
  } else if (name.find('/') != std::string::npos) {
    reason = "The name “" + name + "” cannot contain “/”.";
  } else if (common::trim_unicode_whitespace(name).size() != name.size()) {
    reason = "The name “" + name + "” cannot begin or end with a blank.";
  } else if (name == "." || name == "..") {
    reason = "The name “" + name + "” is reserved.";
  } else {
    return {};
  }
  fp::NSError e(fp::NSCocoaErrorDomain, fp::NSFileWriteInvalidFileNameError);
  e.setLocalizedDescription(reason);
  return std::unexpected(e);
}

}  // namespace tolvo::extension
