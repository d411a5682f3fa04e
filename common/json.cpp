/*
 * Converts between JSON text and nlohmann values, and writes single string literals without a
 * value tree. Parse exceptions end here as an Error, and on output ill-formed UTF-8 is replaced
 * rather than refused.
 */
#include "common/json.h"

#include "common/text.h"

namespace tolvo::common {

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(Code::kInvalidArgument, e.what());
  }
}

void append_json_string(std::string& out, std::string_view text) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    // The view now points into repaired, which is why that string is declared outside this block.
    text = repaired;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Plain bytes only extend the run: in a"b the quote flushes a, its escape follows, and the run
    // restarts at 2 for b.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      // c is below 0x20 here, so two hex digits are enough: 0x1f gives 1 and f.
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

}  // namespace tolvo::common
