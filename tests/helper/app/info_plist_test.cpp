// The built helper carries its bundle information (no Dock icon, its name) in
// a section of its own, as the system reads it: the section is found in the
// executable by its name, holds the source property list byte for byte, and
// parses as an XML property list with libplist and with Python's plistlib.
#include <elf.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "tests/helper/app/app_test_support.h"

namespace tolvo::helper::app {
namespace {

using common::Json;

struct Section {
  std::string bytes;
  std::uint64_t flags = 0;
};

// The named section of a 64-bit ELF file, read from its section headers.
std::optional<Section> elf_section(const std::string& file, const std::string& name) {
  auto in_range = [&](std::uint64_t offset, std::uint64_t size) {
    return offset <= file.size() && size <= file.size() - offset;
  };
  Elf64_Ehdr eh;
  if (!in_range(0, sizeof eh)) return std::nullopt;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || !in_range(eh.e_shoff, std::uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr)) ||
      eh.e_shstrndx >= eh.e_shnum) {
    return std::nullopt;
  }
  auto header = [&](std::size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = header(eh.e_shstrndx);
  if (!in_range(names.sh_offset, names.sh_size)) return std::nullopt;
  const std::string_view table(file.data() + names.sh_offset, names.sh_size);
  std::optional<Section> found;
  for (std::size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = header(i);
    if (sh.sh_name >= table.size()) continue;
    const std::string_view section_name = table.substr(sh.sh_name, table.find('\0', sh.sh_name) - sh.sh_name);
    if (section_name != name || !in_range(sh.sh_offset, sh.sh_size)) continue;
    if (found) return std::nullopt;  // one section of that name, not several
    found = Section{file.substr(sh.sh_offset, sh.sh_size), sh.sh_flags};
  }
  return found;
}

TEST(InfoPlist, TheBuiltHelperCarriesItInItsOwnSection) {
  auto exe = common::read_file(TOLVO_HELPER_EXE);
  ASSERT_TRUE(exe.has_value()) << exe.error().message;
  auto section = elf_section(*exe, ".info_plist");
  ASSERT_TRUE(section.has_value());
  // Loaded with the program and read-only, like __TEXT,__info_plist on macOS.
  EXPECT_TRUE(section->flags & SHF_ALLOC);
  EXPECT_FALSE(section->flags & SHF_WRITE);
  // Generated from the one source: the file's bytes, nothing before or after.
  auto source = common::read_file(TOLVO_INFO_PLIST_SOURCE);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(section->bytes, *source);
  EXPECT_EQ(section->bytes.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  EXPECT_NE(section->bytes.find("<plist version=\"1.0\">"), std::string::npos);

  plist_t root = nullptr;
  plist_from_xml(section->bytes.data(), static_cast<std::uint32_t>(section->bytes.size()), &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
  EXPECT_EQ(plist_dict_get_size(root), 2u);
  plist_t agent = plist_dict_get_item(root, "LSUIElement");
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(plist_get_node_type(agent), PLIST_BOOLEAN);
  std::uint8_t is_agent = 0;
  plist_get_bool_val(agent, &is_agent);
  EXPECT_EQ(is_agent, 1);
  plist_t name = plist_dict_get_item(root, "CFBundleName");
  ASSERT_NE(name, nullptr);
  ASSERT_EQ(plist_get_node_type(name), PLIST_STRING);
  char* text = nullptr;
  plist_get_string_val(name, &text);
  EXPECT_STREQ(text, "tolvo-helper");
  std::free(text);
  plist_free(root);

  // And as an independent reader sees it.
  testing::TempDir dir;
  const auto copy = dir.path() / "Info.plist";
  testing::write_text(copy, section->bytes);
  EXPECT_EQ(testing::plistlib_read(copy),
            (Json{Json::array({"CFBundleName", "str", "tolvo-helper"}), Json::array({"LSUIElement", "bool", true})}));
}

}  // namespace
}  // namespace tolvo::helper::app
