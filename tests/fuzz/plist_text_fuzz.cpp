// fuzz-links: tolvo_helper_plist_text
// The preferences file is shared with another program and people edit it:
// any byte string must give a tree or one error that says where reading
// stopped, never a crash, hang or leak; and what is read must come back
// unchanged from its XML form, which is how the preferences are written.
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/src/app/plist_text_reader.h"

namespace {

std::string to_xml(void* node) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(node), &xml, &length);
  if (xml == nullptr) __builtin_trap();
  std::string text(xml, length);
  std::free(xml);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tolvo::helper::app;
  auto node = parse_plist_text(text);
  if (!node) {
    if (node.error().message.find(" at line ") == std::string::npos) __builtin_trap();
    return 0;
  }
  // libplist 2.2 compares containers shallowly, so compare the XML texts.
  const std::string xml = to_xml(node->get());
  plist_t back = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &back);
  if (back == nullptr) __builtin_trap();
  const std::string again = to_xml(back);
  plist_free(back);
  if (again != xml) __builtin_trap();
  return 0;
}
