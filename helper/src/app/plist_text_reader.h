// Reader of the older text form of property lists, which the shared
// preferences file may still be in when an older tool or a person wrote it
// and which libplist 2.2 cannot read:
//
//   { "MaxCacheSizeBytes" = "700000000"; Keep = me; /* comment */
//     List = (a, "b c", <0fbd 77>); // comment
//   }
//
// Strings quoted ("..." or '...', with the backslash escapes \a \b \f \n \r
// \t \v, up to three octal digits and \U with up to four hex digits; any other
// escaped character stands for itself) or unquoted (letters, digits and
// _ $ / : . -); dictionaries of string keys, each pair ended by ";"; arrays
// separated by "," (a trailing one allowed); data as pairs of hex digits; line
// and block comments. A key given twice keeps its first place and its last
// value. The text must be UTF-8 (a byte-order mark is skipped).
//
// Whatever it reads must survive being written back as an XML property list,
// so it refuses what XML cannot carry: NUL and the other C0 controls but tab,
// line feed and carriage return, lone UTF-16 surrogates, and octal escapes
// above \177 (their meaning depends on a legacy 8-bit character set).
#pragma once

#include <string_view>

#include "common/result.h"
#include "helper/src/app/plist_node.h"

namespace tolvo::helper::app {

// Nesting deeper than this is refused rather than risking the stack.
inline constexpr int kPlistTextMaxDepth = 256;

// The one value of the document (anything but white space and comments after
// it is an error). Errors are kInvalidArgument and end with where reading
// stopped: " at line L, column C" (both from 1; columns count characters).
[[nodiscard]] common::Result<PlistNode> parse_plist_text(std::string_view text);

}  // namespace tolvo::helper::app
