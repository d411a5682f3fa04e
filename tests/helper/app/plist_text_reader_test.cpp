// The reader of the older text form of property lists: what each construct
// reads as, and where and why a document is refused.
#include "helper/src/app/plist_text_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/json.h"

namespace tolvo::helper::app {
namespace {

using common::Json;

// A tree as JSON: strings as themselves, data as {"data": hex}, arrays as
// arrays, dictionaries as lists of [key, value] in their order.
Json describe(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      std::string text(s);
      std::free(s);
      return text;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      std::uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      static const char* kHex = "0123456789abcdef";
      std::string hex;
      for (std::uint64_t i = 0; i < length; ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      std::free(bytes);
      return Json{{"data", hex}};
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i)
        out.push_back(describe(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_DICT: {
      Json out = Json::array();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, it, &key, &value);
        if (key == nullptr) break;
        out.push_back(Json::array({std::string(key), describe(value)}));
        std::free(key);
      }
      std::free(it);
      return out;
    }
    default:
      return "<other node type>";
  }
}

TEST(PlistTextReader, ReadsEachConstruct) {
  struct Case {
    const char* text;
    Json want;
  };
  const Case cases[] = {
      // The preferences file the plug-in was found to lose.
      {R"({ "MaxCacheSizeBytes" = "700000000"; Keep = "me"; })",
       Json::array({Json::array({"MaxCacheSizeBytes", "700000000"}), Json::array({"Keep", "me"})})},
      {"{}", Json::array()},
      {"{ a = b; }", Json::array({Json::array({"a", "b"})})},
      // Unquoted strings: letters, digits and _ $ / : . - (numbers are strings too).
      {"{ k = 12.5; p = /usr/local/bin:$HOME_x-1; }",
       Json::array({Json::array({"k", "12.5"}), Json::array({"p", "/usr/local/bin:$HOME_x-1"})})},
      // Both quotes, each holding the other; raw line breaks and UTF-8 kept.
      {"{ 'it\"s' = \"say 'hi'\"; \"two\" = 'l1\nl2 caf\xc3\xa9'; }",
       Json::array({Json::array({"it\"s", "say 'hi'"}), Json::array({"two", "l1\nl2 caf\xc3\xa9"})})},
      // Escapes: line controls, octal, \U with up to four digits and pairs, anything else itself.
      {R"({ e = "\n\r\t|\101\60|\U00e9\U41\U2603|\UD83D\UDE00|\"\\\'\q"; })",
       Json::array({Json::array({"e",
                                 "\n\r\t|A0|\xc3\xa9"
                                 "A\xe2\x98\x83|\xf0\x9f\x98\x80|\"\\'q"})})},
      // Arrays: empty, nested, trailing comma.
      {"{ a = (); b = (x, (y, z), \"w\",); }",
       Json::array(
           {Json::array({"a", Json::array()}), Json::array({"b", Json::array({"x", Json::array({"y", "z"}), "w"})})})},
      // Data: hex pairs, blanks between bytes, either case, empty.
      {"{ d = <0fBD 77\n00>; e = <>; }",
       Json::array({Json::array({"d", Json{{"data", "0fbd7700"}}}), Json::array({"e", Json{{"data", ""}}})})},
      // Nested dictionaries and comments wherever blanks may stand; a byte-order mark.
      {"\xEF\xBB\xBF// top\n{ /* a\n comment */ outer /*x*/ = { inner = v; // end\n }; }\n/* after */ ",
       Json::array({Json::array({"outer", Json::array({Json::array({"inner", "v"})})})})},
      // A key given twice keeps its first place and its last value.
      {"{ a = 1; b = 2; a = 3; }", Json::array({Json::array({"a", "3"}), Json::array({"b", "2"})})},
      // CRLF line ends and comments ended by CR.
      {"{\r\n a = b;\r\n // c\r d = e;\r\n}", Json::array({Json::array({"a", "b"}), Json::array({"d", "e"})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = parse_plist_text(c.text);
    ASSERT_TRUE(node.has_value()) << node.error().message;
    EXPECT_EQ(describe(static_cast<plist_t>(node->get())), c.want);
  }
  // Any value may stand at the top; the preferences check that it is a dictionary.
  auto top = parse_plist_text(" (a) ");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(describe(static_cast<plist_t>(top->get())), Json::array({"a"}));
}

TEST(PlistTextReader, RefusesWithTheReasonAndThePlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "no property list in the text at line 1, column 1"},
      {"  // only a comment\n", "no property list in the text at line 2, column 1"},
      {"{ a = b }", "expected ';' after the value at line 1, column 9"},
      {"{ a b; }", "expected '=' after the key at line 1, column 5"},
      {"{ = b; }", "expected a key at line 1, column 3"},
      {"{ (k) = b; }", "expected a key at line 1, column 3"},
      {"{ a = b;", "unterminated dictionary at line 1, column 9"},
      {"{ a = (x y); }", "expected ',' or ')' in the array at line 1, column 10"},
      {"{ a = (x,", "unterminated array at line 1, column 10"},
      {"{ a = \"open; }", "unterminated string at line 1, column 15"},
      {"{ a = \"x\\", "unterminated string at line 1, column 10"},
      {"{ a = <0f1>; }", "expected a second hex digit in data at line 1, column 11"},
      {"{ a = <0g>; }", "expected a second hex digit in data at line 1, column 9"},
      {"{ a = <zz>; }", "expected hex digits in data at line 1, column 8"},
      {"{ a = <0f", "unterminated data at line 1, column 10"},
      {"{ a = b; } x", "unexpected text after the property list at line 1, column 12"},
      {"{ a = b; } }", "unexpected text after the property list at line 1, column 12"},
      {"{ a = b; /* open", "unterminated comment at line 1, column 10"},
      {"{ a = ; }", "unexpected character at line 1, column 7"},
      {"{\n  caf\xc3\xa9 = b; }", "expected '=' after the key at line 2, column 6"},
      {"{ a = \xc3\xa9; }", "unexpected character at line 1, column 7"},
      {"{ a = \"x\xff\"; }", "the text is not UTF-8 at line 1, column 9"},
      {"{ a = \"x\xc0\xaf\"; }", "the text is not UTF-8 at line 1, column 9"},
      // What an XML property list could not carry is refused, not changed.
      {"{ a = \"x\\0y\"; }", "a NUL character cannot be kept at line 1, column 9"},
      {"{ a = \"x\\U0000\"; }", "a NUL character cannot be kept at line 1, column 9"},
      {"{ a = \"\\1\"; }", "a control character cannot be kept at line 1, column 8"},
      {"{ a = \"ok\\a\"; }", "a control character cannot be kept at line 1, column 10"},
      {"{ a = \"\\v\"; }", "a control character cannot be kept at line 1, column 8"},
      {"{ a = \"\x01\"; }", "a control character cannot be kept at line 1, column 8"},
      {"{ a = \"\\\x1b\"; }", "a control character cannot be kept at line 1, column 9"},
      {"{ a = \"\\200\"; }", "octal escapes above \\177 are not supported at line 1, column 8"},
      {"{ a = \"\\UD83D\"; }", "a lone UTF-16 surrogate cannot be kept at line 1, column 8"},
      {"{ a = \"\\UD83Dx\"; }", "a lone UTF-16 surrogate cannot be kept at line 1, column 8"},
      {"{ a = \"\\UDE00\"; }", "a lone UTF-16 surrogate cannot be kept at line 1, column 8"},
      {"{ a = \"\\Ux\"; }", "expected hex digits after \\U at line 1, column 8"},
      {"{ a = b; }\r\n\r\nx", "unexpected text after the property list at line 3, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto node = parse_plist_text(c.text);
    ASSERT_FALSE(node.has_value());
    EXPECT_EQ(node.error().code, common::Code::kInvalidArgument);
    EXPECT_EQ(node.error().message, c.message);
  }
}

TEST(PlistTextReader, DeepNestingIsRefusedNotOverflowed) {
  const auto nested = [](int depth) { return std::string(depth, '(') + std::string(depth, ')'); };
  EXPECT_TRUE(parse_plist_text(nested(kPlistTextMaxDepth)).has_value());
  auto deep = parse_plist_text(nested(kPlistTextMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message,
            "property list nested too deeply at line 1, column " + std::to_string(kPlistTextMaxDepth + 1));
  EXPECT_FALSE(parse_plist_text(std::string(100000, '(')).has_value());
}

}  // namespace
}  // namespace tolvo::helper::app
