// JSONDecoder's failure codes (4864 corrupt or mistyped, 4865 missing) and
// JSONSerialization's writing.
#include <gtest/gtest.h>

#include "platform/fileprovider/json_coding.h"

namespace tolvo::platform::fileprovider {
namespace {

// Decodes {"s": text, "b": bool, "n": UInt64, "m": {text: text}} with an
// optional "o" text, as a record reader would.
NSResult<std::string> read_record(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  auto c = JSONKeyedDecodingContainer::of(*doc);
  if (!c) return std::unexpected(c.error());
  auto s = c->decodeString("s");
  if (!s) return std::unexpected(s.error());
  auto b = c->decodeBool("b");
  if (!b) return std::unexpected(b.error());
  auto n = c->decodeUInt64("n");
  if (!n) return std::unexpected(n.error());
  auto m = c->decodeStringMap("m");
  if (!m) return std::unexpected(m.error());
  auto o = c->decodeStringIfPresent("o");
  if (!o) return std::unexpected(o.error());
  return *s + "|" + (*b ? "t" : "f") + "|" + std::to_string(*n) + "|" + std::to_string(m->size()) + "|" +
         o->value_or("-");
}

TEST(JSONDecoding, ErrorCodesByKindOfFault) {
  struct Case {
    const char* text;
    long code;                // 0: decodes
    const char* result_or_path;  // the value, or a key path the debug text names
  };
  const Case cases[] = {
      {R"({"s":"x","b":true,"n":7,"m":{"k":"v"}})", 0, "x|t|7|1|-"},
      {R"({"s":"x","b":false,"n":0,"m":{},"o":null,"extra":[1]})", 0, "x|f|0|0|-"},
      {R"({"s":"x","b":true,"n":18446744073709551615,"m":{},"o":"y"})", 0, "x|t|18446744073709551615|0|y"},
      // Not JSON at all, or not UTF-8: corrupt.
      {"not json", 4864, ""},
      {"{\"s\":\"\xFF\"}", 4864, ""},
      {R"({"s":"x"} trailing)", 4864, ""},
      // Wrong container or type: corrupt.
      {R"(["s","b"])", 4864, "top level"},
      {R"({"s":1,"b":true,"n":7,"m":{}})", 4864, "\"s\""},
      {R"({"s":"x","b":"true","n":7,"m":{}})", 4864, "\"b\""},
      {R"({"s":"x","b":true,"n":-1,"m":{}})", 4864, "\"n\""},
      {R"({"s":"x","b":true,"n":1.5,"m":{}})", 4864, "\"n\""},
      {R"({"s":"x","b":true,"n":7,"m":{"k":1}})", 4864, "\"m.k\""},
      {R"({"s":"x","b":true,"n":7,"m":[]})", 4864, "\"m\""},
      {R"({"s":"x","b":true,"n":7,"m":{},"o":5})", 4864, "\"o\""},
      // Missing key or null value: missing.
      {R"({"b":true,"n":7,"m":{}})", 4865, "\"s\""},
      {R"({"s":null,"b":true,"n":7,"m":{}})", 4865, "\"s\""},
      {R"({"s":"x","b":true,"n":7,"m":{"k":null}})", 4865, "\"m.k\""},
      {"null", 4865, "top level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_record(c.text);
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().debugDescription().value_or("");
      EXPECT_EQ(*r, c.result_or_path);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain(), NSCocoaErrorDomain);
    EXPECT_EQ(r.error().code(), c.code);
    ASSERT_TRUE(r.error().debugDescription());
    EXPECT_NE(r.error().debugDescription()->find(c.result_or_path), std::string::npos)
        << *r.error().debugDescription();
  }
}

TEST(JSONSerialization, SortedCompactAndSlashesEscaped) {
  JSONValue v = {{"z", "a/b"}, {"a", "é\n"}, {"m", "1"}};
  EXPECT_EQ(serializeJSONSortedKeys(v).value(), "{\"a\":\"é\\n\",\"m\":\"1\",\"z\":\"a\\/b\"}");
  auto bad = serializeJSONSortedKeys(JSONValue{{"k", std::string("\xFF")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().domain(), NSCocoaErrorDomain);
}

}  // namespace
}  // namespace tolvo::platform::fileprovider
