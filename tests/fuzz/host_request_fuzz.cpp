// fuzz-links: tolvo_fileprovider_host_lines
// Request lines of tolvo-fileprovider-host come from whoever drives it: a
// line must be either a request whose texts are clean or a refusal, never a
// crash, and every answer written for it must be one line of JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "extension/host/answers.h"
#include "extension/host/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvo::extension::host;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = parse_request(line);
  std::string answer;
  if (request) {
    for (const std::string* text : {&request->identifier, request->parent ? &*request->parent : nullptr,
                                    request->filename ? &*request->filename : nullptr}) {
      if (text != nullptr && text->find('\0') != std::string::npos) std::abort();
    }
    if (request->contents && !request->contents->is_absolute()) std::abort();
    answer = result_line(request->id, anchor_text(request->anchor));
  } else {
    answer = bad_request_line(request.error().id, request.error().description);
  }
  if (answer.find('\n') != std::string::npos || !tolvo::common::parse_json(answer)) std::abort();
  return 0;
}
