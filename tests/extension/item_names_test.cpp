// The one rule for names that creations, renames and the mount ask: a name
// the bucket would store, list or hand back as another name is refused.
#include <gtest/gtest.h>

#include <string>

#include "extension/item_names.h"

namespace tolvo::extension {
namespace {

namespace fp = platform::fileprovider;

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(ItemNames, NamesTheBucketCannotRoundTripAreRefused) {
  const struct {
    std::string name;
    const char* description;  // empty: accepted
  } cases[] = {
      {"a.txt", ""},
      {"Ünïcödé 写真.jpg", ""},
      {"a b\u00a0c", ""},  // blanks inside are kept as they are
      {std::string(255, 'n'), ""},
      {std::string("a\0b", 3), "A name cannot contain a NUL character."},
      {"", "An item needs a name."},
      {".", "The name “.” is reserved."},
      {"..", "The name “..” is reserved."},
      {"x/a.txt", "The name “x/a.txt” cannot contain “/”."},
      {" a.txt", "The name “ a.txt” cannot begin or end with a blank."},
      {"a.txt\u3000", "The name “a.txt\u3000” cannot begin or end with a blank."},
      {"bad\x01name", "A name cannot contain control characters."},
      {"tab\there", "A name cannot contain control characters."},
      {"line\nfeed", "A name cannot contain control characters."},
      {"cr\r", "A name cannot contain control characters."},
      {"del\x7f", "A name cannot contain control characters."},
      {"c1\u0085x", "A name cannot contain control characters."},
      {"c1\u009fx", "A name cannot contain control characters."},
      {"latin1\xe9.txt", "A name must be valid UTF-8."},
      {std::string(256, 'n'), "A name cannot be longer than 255 bytes."},
      // The limit is in bytes, as a local file name's is: 85 characters of
      // three bytes fit, 86 do not.
      {repeated("\u5199", 85), ""},
      {repeated("\u5199", 86), "A name cannot be longer than 255 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.name + "] " + std::to_string(c.name.size()) + " bytes");
    const auto checked = checkItemName(c.name);
    if (std::string(c.description).empty()) {
      EXPECT_TRUE(checked) << checked.error().localizedDescription();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().domain(), fp::NSCocoaErrorDomain);
    EXPECT_EQ(checked.error().code(), fp::NSFileWriteInvalidFileNameError);
    EXPECT_EQ(checked.error().localizedDescription(), c.description);
  }
}

}  // namespace
}  // namespace tolvo::extension
