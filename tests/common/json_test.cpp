// JSON text written straight from strings must read back as the same string
// and match what the JSON library writes for it.
#include "common/json.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::common {
namespace {

TEST(AppendJsonString, WritesWhatTheLibraryWrites) {
  std::string every_control;
  for (char c = 0; c < 0x20; ++c) every_control.push_back(c);
  const std::string cases[] = {
      "",
      "plain",
      every_control,
      "\"quoted\" and back\\slash /",
      "\x7f del stays",
      "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xAC",
      std::string("nul\0inside", 10),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + dump_compact(Json(text)));
    auto back = parse_json(out.substr(1));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<std::string>(), text);
  }
}

TEST(AppendJsonString, ReplacesBytesThatAreNotUtf8) {
  std::string out;
  append_json_string(out, "a\xFFz");
  EXPECT_EQ(out, "\"a\xEF\xBF\xBDz\"");
  out.clear();
  // One replacement for a cut-off sequence, as utf8_lossy gives it.
  append_json_string(out, "\xE2\x82\"");
  EXPECT_EQ(out, "\"\xEF\xBF\xBD\\\"\"");
}

}  // namespace
}  // namespace tolvo::common
