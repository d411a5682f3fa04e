#include "common/json.h"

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

}  // namespace tolvo::common
