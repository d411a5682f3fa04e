// Which item names the bucket can hold as they are given. Creations, renames
// and moves ask before anything is sent, so a name that the bridge or the
// storage would change is refused with the Cocoa error for an invalid file
// name (514) instead of reaching another object. The mount asks the same rule
// at create, mkdir and rename time.
#pragma once

#include <string>

#include "platform/fileprovider/ns_error.h"

namespace tolvo::extension {

// Success, or an NSError in NSCocoaErrorDomain with
// NSFileWriteInvalidFileNameError whose description names the fault. Refused:
// the empty name, "." and "..", "/", NUL and every other control character
// (U+0000-U+001F, U+007F-U+009F), bytes that are not UTF-8, blanks at either
// end, and more than NAME_MAX (255) bytes.
[[nodiscard]] platform::fileprovider::NSResult<void> checkItemName(const std::string& name);

}  // namespace tolvo::extension
