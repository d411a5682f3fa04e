#include "extension/item_names.h"

#include <climits>
#include <cstdint>

#include "common/text.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

// Unicode's control characters (general category Cc): C0, DEL and C1.
bool holds_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t len = common::decode_utf8(name, i, &cp, &bad);
    if (len == 0) return false;  // not UTF-8: refused before this is asked
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += len;
  }
  return false;
}

}  // namespace

// The bridge trims blanks around every path segment, drops empty segments,
// splits at "/" and replaces bytes that are not UTF-8, and C texts end at
// NUL: a name that any of these would change would create, overwrite or move
// another object than the one named. Control characters do not survive the
// storage's XML listing (one such name makes its whole folder unlistable),
// and a name longer than a local file name can be (NAME_MAX bytes) could
// never be fetched. All are refused before anything is sent.
fp::NSResult<void> checkItemName(const std::string& name) {
  std::string reason;
  if (name.empty()) {
    reason = "An item needs a name.";
  } else if (name.find('\0') != std::string::npos) {
    reason = "A name cannot contain a NUL character.";
  } else if (!common::is_valid_utf8(name)) {
    reason = "A name must be valid UTF-8.";
  } else if (holds_control_character(name)) {
    reason = "A name cannot contain control characters.";
  } else if (name.find('/') != std::string::npos) {
    reason = "The name “" + name + "” cannot contain “/”.";
  } else if (common::trim_unicode_whitespace(name).size() != name.size()) {
    reason = "The name “" + name + "” cannot begin or end with a blank.";
  } else if (name == "." || name == "..") {
    reason = "The name “" + name + "” is reserved.";
  } else if (name.size() > NAME_MAX) {
    reason = "A name cannot be longer than " + std::to_string(NAME_MAX) + " bytes.";
  } else {
    return {};
  }
  fp::NSError e(fp::NSCocoaErrorDomain, fp::NSFileWriteInvalidFileNameError);
  e.setLocalizedDescription(reason);
  return std::unexpected(e);
}

}  // namespace tolvo::extension
