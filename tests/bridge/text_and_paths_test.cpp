// Argument reading, item paths, identifiers and item records.
#include <gtest/gtest.h>

#include "bridge/src/ffi/arguments.h"
#include "bridge/src/items/item_json.h"
#include "bridge/src/items/item_meta.h"
#include "bridge/src/items/item_path.h"
#include "bridge/src/storage/name_order.h"
#include "common/json.h"

namespace tolvo::bridge {
namespace {

using namespace ffi;
using namespace items;
using namespace storage;

TEST(FfiArguments, NullBlanksAndBadBytes) {
  // The name passed along with the argument appears in the message, so a caller of the C interface
  // learns which one was null.
  auto null_arg = ffi_cstr_arg(nullptr, "from_key");
  ASSERT_FALSE(null_arg);
  EXPECT_EQ(null_arg.error().message, "from_key cannot be null");

  struct Case {
    const char* in;
    std::string out;
  };
  // Blanks are trimmed at both ends by the Unicode definition, and an argument of blanks alone
  // becomes empty, not an error. A byte that is not valid UTF-8 is replaced by U+FFFD, which keeps
  // the rest of the text usable.
  const Case cases[] = {
      {"  docs/a.txt \n", "docs/a.txt"},
      {" \t ", ""},
      // U+00A0, U+2003 and U+3000 are white space; U+200B (zero width) is not.
      {"\xC2\xA0x\xE2\x80\x83\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ffi_cstr_arg(c.in, "path");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out);
  }
  // For an optional argument null means "not given" and is no error.
  EXPECT_FALSE(ffi_optional_arg(nullptr).has_value());
  EXPECT_EQ(ffi_optional_arg("  tok  "), "tok");
}

TEST(NormalizeVirtualPath, CanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each segment is trimmed and empty ones are dropped, so " /a//b/ " becomes "a/b". Blanks inside
  // a name and the case of letters stay. Dots matter only when they are the whole segment: "a..b"
  // and "..." are ordinary names.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"/", ""},
      {" /a//b/ ", "a/b"},
      {"a/ b /c", "a/b/c"},
      {"a/b c/d", "a/b c/d"},
      {"///x///", "x"},
      {".hidden", ".hidden"},
      {"a..b", "a..b"},
      {"...", "..."},
      {"photos/Summer.JPEG", "photos/Summer.JPEG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = normalize_virtual_path(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out);
  }
  // Segments are trimmed before they are checked, so " .. " with blanks around it is refused like
  // a bare "..".
  for (const char* bad : {"a/./b", "../a", "a/..", "a/ .. /b", "."}) {
    SCOPED_TRACE(bad);
    auto got = normalize_virtual_path(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "path cannot contain '.' or '..' segments");
  }
}

TEST(NormalizeVirtualPath, MarkerAndParent) {
  // The key of a folder marker ends in a slash, unlike the normalized path. The root has no
  // marker, as nothing would be left for its key.
  EXPECT_EQ(normalize_directory_marker_path("/photos/2024/").value(), "photos/2024/");
  auto root = normalize_directory_marker_path("/");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "directory path cannot be empty");
  EXPECT_EQ(parent_path("a"), "");
  EXPECT_EQ(parent_path("a/b/c"), "a/b");
}

TEST(DeterministicId, UrlSafeBase64WithoutFill) {
  struct Case {
    const char* path;
    bool dir;
    const char* id;
  };
  // The encoded text is "d:" or "f:" followed by the path, so a file and a folder of one name get
  // different identifiers. The "-" and "_" in the third and fourth cases replace "+" and "/", and
  // the "=" fill is left off. The empty folder path is the fixed name "root".
  const Case cases[] = {
      {"docs", true, "tolvo_ZDpkb2Nz"},
      {"a.txt", false, "tolvo_ZjphLnR4dA"},
      {"~~~", false, "tolvo_Zjp-fn4"},
      {"??", false, "tolvo_Zjo_Pw"},
      {"", true, "root"},
      {"", false, "tolvo_Zjo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(deterministic_id(c.path, c.dir), c.id);
  }
}

TEST(BuildItem, FieldsAndSortedJson) {
  // The parent is worked out from the path alone: the identifier expected here is the one the
  // folder "docs" has in the cases above.
  const ItemMeta item = build_item("docs/report.pdf", 12, false, "abc", 1700000000);
  EXPECT_EQ(item.parent_id, "tolvo_ZDpkb2Nz");
  EXPECT_EQ(item.name, "report.pdf");
  EXPECT_FALSE(item.content_type.has_value());
  EXPECT_TRUE(item.metadata.empty());
  EXPECT_FALSE(item.is_cached_locally);
  EXPECT_FALSE(item.keep_downloaded);

  const std::string text = common::dump_compact(to_json(item));
  // Keys come in alphabetical order and a missing content type is written as null, not left out.
  EXPECT_EQ(text,
            "{\"content_type\":null,\"etag\":\"abc\",\"id\":\"tolvo_Zjpkb2NzL3JlcG9ydC5wZGY\","
            "\"is_cached_locally\":false,\"is_directory\":false,\"keep_downloaded\":false,"
            "\"metadata\":{},\"modified_time\":1700000000,\"name\":\"report.pdf\","
            "\"parent_id\":\"tolvo_ZDpkb2Nz\",\"path\":\"docs/report.pdf\",\"size\":12}");

  const ItemMeta top = build_item("a", 0, true, std::nullopt, 0);
  EXPECT_EQ(top.parent_id, "root");
  // The root is its own parent, so a walk upward has to stop at "root".
  const ItemMeta root = build_item("", 0, true, std::nullopt, 0);
  EXPECT_EQ(root.id, "root");
  EXPECT_EQ(root.parent_id, "root");
  EXPECT_EQ(root.name, "");
}

// Items are turned into JSON by two routes, one that appends text directly and one that builds a
// value tree. Both must give the same bytes, so a new field or escape has to go into both.
TEST(ItemJson, DirectWriterMatchesTheValueTree) {
  std::vector<ItemMeta> items;
  items.push_back(build_item("", 0, true, std::nullopt, 0));
  // Covers what needs escaping: quotes, a backslash, control characters with and without a short
  // form. DEL and multi-byte letters are in it too, along with the largest size.
  ItemMeta tricky = build_item("d/\"q\" \\ \x01\x1f\x7f \t\n\r\b\f \xC3\xBC \xF0\x9F\x98\x80", UINT64_MAX, false,
                               "e\"t", 1706745599);
  tricky.content_type = "text/plain; charset=\"utf-8\"";
  tricky.metadata = {{"b", "2"}, {"a", "\x02"}, {"", ""}};
  tricky.is_cached_locally = true;
  items.push_back(tricky);
  items.push_back(build_item("plain/x.txt", 3, false, "abc", 1));
  for (const auto& item : items) {
    SCOPED_TRACE(item.path);
    std::string direct;
    append_item_json(direct, item);
    EXPECT_EQ(direct, common::dump_compact(to_json(item)));
  }
  common::Json array = common::Json::array();
  for (const auto& item : items) array.push_back(to_json(item));
  EXPECT_EQ(items_json(items), common::dump_compact(array));
  // An empty list is still an array.
  EXPECT_EQ(items_json({}), "[]");
}

// Lower-casing can change the length of a text, and a sigma depends on its place in the word, so
// the mapping cannot go letter by letter in place.
TEST(UnicodeLower, FullMappingForOrdering) {
  EXPECT_EQ(unicode_lower("README"), "readme");
  EXPECT_EQ(unicode_lower("\xC3\x84pfel"), "\xC3\xA4pfel");          // Ä
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                  // İ -> i + dot above
  EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");   // ΟΣ -> ος (final)
  EXPECT_EQ(unicode_lower("\xCE\xA3\xCE\x9F"), "\xCF\x83\xCE\xBF");   // ΣΟ -> σο
}

}  // namespace
}  // namespace tolvo::bridge
