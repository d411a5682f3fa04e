// JSON helpers on nlohmann::json. Objects use std::map, so every document we
// write has its keys in ascending byte order, which callers and pages rely on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tolvo::common {

using Json = nlohmann::json;

// Compact text, keys sorted; invalid UTF-8 in strings is replaced, never thrown.
[[nodiscard]] std::string dump_compact(const Json& value);

// Non-throwing parse of a whole text; the error names the parser's complaint.
[[nodiscard]] Result<Json> parse_json(std::string_view text);

// Appends a JSON string literal, for documents written straight to text
// without a value tree: quotes, backslashes and control characters escaped
// ("\n", "\u001f"), everything else as UTF-8 with ill-formed bytes replaced by
// U+FFFD. The same text dump_compact writes for well-formed UTF-8.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tolvo::common
