// UTF-8 decoding, validation, trimming and the small text readers.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace tolvo::common {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = kReplacement;
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"a\xFF" "b", "a" + r + "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"\xE2\x82", r},
      {"a\xE2\x82z", "a" + r + "z"},
      {"a\xE2\x82z\xFF\xFE", "a" + r + "z" + r + r},
      // Surrogates and overlong forms are invalid, byte by byte.
      {"\xED\xA0\x80", r + r + r},
      {"\xC0\xAF", r + r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Beyond U+10FFFF.
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

TEST(Utf8Text, ValidatesAndCutsOnCharacterBoundaries) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x8E\xAC"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

TEST(Utf8StreamValidator, AgreesWithWholeTextWhereverTheChunksAreCut) {
  // Every split point of texts whose characters take one to four bytes, and
  // invalid texts whose fault sits on either side of a cut.
  const std::string texts[] = {
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z",
      "\xE2\x82",                // ends inside a character
      "a\xE2\x82z",              // a character cut short in the middle
      "\xF0\x9F\x98",            // ends after three of four bytes
      "ok\xED\xA0\x80",          // surrogate
      "\xC3\xA9\x80",            // stray continuation byte
      "",
  };
  for (const std::string& text : texts) {
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
        SCOPED_TRACE(::testing::PrintToString(text) + " cut at " + std::to_string(cut) + "," + std::to_string(cut2));
        Utf8StreamValidator v;
        v.feed(std::string_view(text).substr(0, cut));
        v.feed(std::string_view(text).substr(cut, cut2 - cut));
        v.feed(std::string_view(text).substr(cut2));
        EXPECT_EQ(v.finish(), is_valid_utf8(text));
      }
    }
  }
}

TEST(TextTest, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0\t Script \xE3\x80\x80\n"), "Script");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 x \xE2\x80\xA8"), "x");
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x83"), "");
  EXPECT_EQ(trim_unicode_whitespace("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(trim_unicode_whitespace_start(" \xC2\xA0" "a b "), "a b ");
  EXPECT_EQ(trim_unicode_whitespace_end(" a b\xE2\x80\xA8\t"), " a b");
  // A stray continuation byte at the end is not white space and stays.
  EXPECT_EQ(trim_unicode_whitespace_end("a \x80"), "a \x80");
  EXPECT_TRUE(has_control_chars("a\x7F"));
  EXPECT_FALSE(has_control_chars("Send to FileMaker"));
}

TEST(TextTest, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("FFmpeg-Tool_1.X"), "ffmpeg-tool_1.x");
  EXPECT_EQ(ascii_lower("\xC3\x84Z"), "\xC3\x84z");  // Ä stays, only ASCII folds
}

TEST(TextTest, ParsesWholeDecimalNumbers) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"12.48", 12.48}, {"1e1", 10.0},   {"+3", 3.0},      {"-0.5", -0.5},       {".5", 0.5},
      {"1.", 1.0},      {"INF", HUGE_VAL}, {"-Infinity", -HUGE_VAL}, {"", std::nullopt}, {" 1", std::nullopt},
      {"1 ", std::nullopt}, {"+-1", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt},
      {"abc", std::nullopt}, {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"1e-400", 0.0}, {".", std::nullopt},
      {"1.5e+3", 1500.0}, {"nan(1)", std::nullopt}, {"in", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_float(c.text), c.want);
  }
  const auto nan = parse_float("nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseU64, StrictDecimal) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  };
  const Case cases[] = {
      {"0", 0},           {"+7", 7}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {"1a", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_u64_decimal(c.in), c.out);
  }
}

TEST(DebugQuoted, EscapesWhatAMessageCannotShowAsIs) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"/o/a.srt", R"("/o/a.srt")"},
      {"", R"("")"},
      {"/o/\"x\"\\y\n\t\r\x1b", R"("/o/\"x\"\\y\n\t\r\u{1b}")"},
      // NUL and DEL have forms of their own; single digits stay single.
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x7f\x01\x1f", R"("\u{7f}\u{1}\u{1f}")"},
      // Text beyond ASCII, and bytes that are not UTF-8, pass unchanged.
      {"/o/\xC3\xA9 '", "\"/o/\xC3\xA9 '\""},
      {"\xFF", "\"\xFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(debug_quoted(c.in), c.out);
  }
}

}  // namespace
}  // namespace tolvo::common
