// The video log's word rules and its timecodes: sentence starts, names,
// keywords, caption marks, summaries, SMPTE text and the timecode start.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "helper/src/speech/smpte_timecode.h"
#include "helper/src/speech/video_log_text.h"

namespace tolvo::helper::speech::video_log {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VideoLogTextTest, SentenceStartsAndProperNames) {
  struct Case {
    const char* text;
    bool start;
    bool name;
  };
  const Case cases[] = {
      {"Hello", true, true},
      {"hello", false, false},
      {"  Hello", true, false},  // a name is not trimmed at its start
      {"", false, false},
      {"   ", false, false},
      {">>", true, false},
      {">>hi", true, false},
      {"\xC3\x89mile", true, true},         // Émile: Unicode upper, then lower
      {"\xC3\xA9mile", false, false},       // émile
      {"\xC3\x89MILE", true, false},        // ÉMILE: all capitals, longer than two
      {"\xCE\xA3\xCF\x89\xCE\xBA", true, true},  // Σωκ
      {"1999", false, false},
      {"\"Quote", false, false},
      {"Maria.", true, true},
      {"Maria,!?", true, true},
      {"M", true, false},
      {"M.", true, false},
      {"DJ", true, true},   // a two-letter capital initialism counts as a name
      {"DJ,", true, true},
      {"NASA", true, false},
      {"O'Brien", true, true},
      {"R2D2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_sentence_start(c.text), c.start);
    EXPECT_EQ(looks_like_proper_name(c.text), c.name);
  }
}

TEST(VideoLogTextTest, KeywordSetsSplitOnAnythingButLettersAndDigits) {
  using Set = std::set<std::string>;
  EXPECT_EQ(keyword_set("The camera, the CAMERA and lighting-setup with them."), (Set{"camera", "lighting", "setup"}));
  // Only ASCII letters are lower-cased; length counts characters, not bytes.
  EXPECT_EQ(keyword_set("Caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu, CAF\xC3\x89"),
            (Set{"caf\xC3\xA9", "d\xC3\xA9j\xC3\xA0", "caf\xC3\x89"}));
  EXPECT_EQ(keyword_set("2024 budget \xE2\x85\xA0\xE2\x85\xA1\xE2\x85\xA2\xE2\x85\xA3"),  // Roman numerals are numbers
            (Set{"2024", "budget", "\xE2\x85\xA0\xE2\x85\xA1\xE2\x85\xA2\xE2\x85\xA3"}));
  EXPECT_EQ(keyword_set("they were here with us"), Set{});
  EXPECT_EQ(keyword_set(""), Set{});
  EXPECT_EQ(keyword_set("bad\xFF" "bytes"), (Set{"bytes"}));  // "bad" is too short once cut
}

TEST(VideoLogTextTest, BlockKeywordsAreMostFrequentFirstThenByFirstAppearance) {
  EXPECT_EQ(block_keywords("Lighting matters. The camera and setup, camera again with lighting; they set up the "
                           "camera setup."),
            (std::vector<std::string>{"camera", "lighting", "setup", "matters"}));
  EXPECT_EQ(block_keywords("alpha bravo charlie delta echoes foxtrot golfs"),
            (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echoes"}));
  EXPECT_TRUE(block_keywords("yes no ok").empty());
}

// The builder keeps one counter for all blocks: what one block counted must
// never show in the next, whatever their sizes.
TEST(VideoLogTextTest, AKeywordCounterReusedForManyBlocksCountsEachAfresh) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "word" + std::to_string(i % 700) + " ";
  const std::string texts[] = {
      many,
      "Lighting matters. The camera and setup, camera again with lighting; they set up the camera setup.",
      "camera",
      "",
      "cinematographers cinematography cinematographers storyboard cinematography cinematographers",
      "Caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 CAF\xC3\x89 caf\xC3\xA9 \xE2\x85\xA0\xE2\x85\xA1\xE2\x85\xA2\xE2\x85\xA3",
      "they were here with them; would should could",
      many,
  };
  KeywordCounter counter;
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) {
      SCOPED_TRACE(text.substr(0, 40));
      EXPECT_EQ(counter.block_keywords(text), block_keywords(text));
    }
  }
  EXPECT_EQ(counter.block_keywords(texts[4]),
            (std::vector<std::string>{"cinematographers", "cinematography", "storyboard"}));
  EXPECT_EQ(counter.block_keywords(texts[0]), (std::vector<std::string>{"word0", "word1", "word2", "word3", "word4"}));
  EXPECT_TRUE(counter.block_keywords(texts[6]).empty());
}

// Every token passes these; the quick answers for plain words must agree
// with the full rule (white space trimmed first).
TEST(VideoLogTextTest, TokenPunctuationAndSpeakerMarks) {
  struct Case {
    const char* text;
    bool punctuation, speaker_mark, ends_sentence, ends_with_question;
  };
  const Case cases[] = {
      {".", true, false, true, false},
      {" ? ", true, false, true, true},
      {"!\xE2\x80\x83", true, false, true, false},
      {"..", false, false, true, false},
      {"word.", false, false, true, false},
      {"why?\t", false, false, true, true},
      {">>", false, true, false, false},
      {" >>> ", false, true, false, false},
      {"&gt;&gt;", false, true, false, false},
      {"&gt;&gt;&gt;", false, false, false, false},
      {">>,", false, false, false, false},
      {"\xC2\xA0>>", false, true, false, false},
      {"word", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_punctuation_token(c.text), c.punctuation);
    EXPECT_EQ(is_caption_speaker_token(c.text), c.speaker_mark);
    EXPECT_EQ(ends_sentence(c.text), c.ends_sentence);
    EXPECT_EQ(ends_with_question(c.text), c.ends_with_question);
  }
}

TEST(VideoLogTextTest, CaptionMarkersAreRemovedWordByWord) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {">> Hello there", "Hello there"},
      {"&gt;&gt; The sentence alone.", "The sentence alone."},
      {">>, hello", "hello"},
      {"Hi >>> there &gt;&gt;&gt;", "Hi there"},
      {">>: yes .>>.", "yes"},
      {"a:>>: x>> >>x", "a:>>: x>> >>x"},  // marks inside words stay
      {"Well,  >>\t I\xE2\x80\x83see ", "Well, I see"},
      {">>", ""},
      {"", ""},
      {"plain words. stay as they are?", "plain words. stay as they are?"},
      {"two  spaces", "two spaces"},
      {" lead", "lead"},
      {"tail ", "tail"},
      {"a\tb", "a b"},
      {"x\x7F y", "x\x7F y"},
      {"caf\xC3\xA9 >> ok", "caf\xC3\xA9 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_caption_markers(c.in), c.out);
    std::string in_place = c.in;
    strip_caption_markers_in_place(in_place);
    EXPECT_EQ(in_place, c.out);
  }
}

// Plain texts are recognised eight bytes at a time: a space pair, a tab, a
// wide space or a mark must be found at any place, across the eight-byte
// steps too.
TEST(VideoLogTextTest, CaptionMarksAndOddSpacesAreFoundAtAnyPlace) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123";
  struct Insert {
    const char* in;
    const char* out;
  };
  const Insert inserts[] = {{"  ", " "}, {"\t", " "}, {" \xE2\x80\x83", " "}, {" >> ", " "}, {" &gt;&gt; ", " "}};
  for (const auto& insert : inserts) {
    for (std::size_t at = 1; at < base.size(); ++at) {
      const std::string text = base.substr(0, at) + insert.in + base.substr(at);
      SCOPED_TRACE(text);
      const std::string expected = base.substr(0, at) + insert.out + base.substr(at);
      EXPECT_EQ(strip_caption_markers(text), expected);
      std::string in_place = text;
      strip_caption_markers_in_place(in_place);
      EXPECT_EQ(in_place, expected);
    }
  }
}

TEST(VideoLogTextTest, SummaryCutsAfterTheFirstSentenceEndFromByteForty) {
  const std::string early_end = "Yes. " + std::string(55, 'a') + ". " + std::string(138, 'b');
  ASSERT_EQ(early_end.size(), 200u);
  ASSERT_EQ(early_end.find('.', 40), 60u);
  EXPECT_EQ(block_summary(early_end), early_end.substr(0, 61) + "\xE2\x80\xA6");

  const std::string forty(40, 'x');
  EXPECT_EQ(block_summary(forty + "  "), forty);  // trimmed first, never shortened

  const std::string long_run(150, 'w');
  EXPECT_EQ(block_summary(long_run), std::string(140, 'w') + "\xE2\x80\xA6");

  // The ellipsis follows even a sentence end; the cut text is trimmed first.
  const std::string short_sentence = std::string(49, 's') + ". and more after it, well past the cut";
  EXPECT_EQ(block_summary(short_sentence), std::string(49, 's') + ".\xE2\x80\xA6");
  const std::string space_at_cut = std::string(139, 'c') + " d" + std::string(20, 'e');
  EXPECT_EQ(block_summary(space_at_cut), std::string(139, 'c') + "\xE2\x80\xA6");

  // A character across byte 140 is kept whole.
  const std::string wide = std::string(139, 'z') + "\xC3\xA9" + "tail";
  EXPECT_EQ(block_summary(wide), std::string(139, 'z') + "\xC3\xA9\xE2\x80\xA6");
  // A sentence end before byte 40 does not count; one at byte 140 is too late.
  EXPECT_EQ(block_summary(std::string(140, 'q') + ". more"), std::string(140, 'q') + "\xE2\x80\xA6");
  EXPECT_EQ(block_summary(""), "");
  EXPECT_EQ(block_summary("   "), "");
}

TEST(SmpteTimecodeTest, SecondsToTimecode) {
  struct Case {
    double seconds;
    double rate;
    const char* want;
  };
  const Case cases[] = {
      {0, 29.97, "00:00:00:00"},
      {10, 29.97, "00:00:09:29"},  // 299 frames on a base of 30
      {3661.5, 25, "01:01:01:12"},
      {3600, 29.97, "00:59:56:12"},
      {3600, 25, "01:00:00:00"},
      {1, 59.94, "00:00:00:59"},
      {60, 23.976, "00:00:59:22"},
      {90, 24, "00:01:30:00"},
      {360000, 25, "100:00:00:00"},
      {-1, 25, "-1:59:59:00"},  // frames counted with a non-negative remainder
      {kNaN, 25, "00:00:00:00"},
      // Rates not above 0, not a number, or rounding to a base below 1 count as 30.
      {1, 0, "00:00:01:00"},
      {1, -5, "00:00:01:00"},
      {1, kNaN, "00:00:01:00"},
      {1.5, 0.3, "00:00:01:15"},
      {2, 0.5, "00:00:01:00"},  // 0.5 rounds away from zero to a base of 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " s at " << c.rate);
    EXPECT_EQ(seconds_to_smpte(c.seconds, c.rate), c.want);
  }
  // Saturates instead of overflowing.
  EXPECT_FALSE(seconds_to_smpte(1e300, 25).empty());
  EXPECT_FALSE(seconds_to_smpte(5, std::numeric_limits<double>::infinity()).empty());
  EXPECT_FALSE(seconds_to_smpte(-1e300, 1e300).empty());
}

TEST(SmpteTimecodeTest, TimecodeStartNeedsFourNumbers) {
  struct Case {
    const char* start;
    double rate;
    double want;
  };
  const Case cases[] = {
      {"01:00:00:00", 29.97, 3600},
      {"00:00:10:12", 25, 10.48},
      {"00:00:01:15", 0, 1.5},  // frames at 30 when the rate is not above 0
      {"1.5:0:0:0", 25, 5400},
      {"+1:00:00:00", 25, 3600},
      {"01:00:00", 25, 0},
      {"01:00:00:00:00", 25, 0},
      {"01:00:00:", 25, 0},
      {"a:b:c:d", 25, 0},
      {" 01:00:00:00", 25, 0},
      {"", 25, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    EXPECT_DOUBLE_EQ(timecode_offset_seconds(c.start, c.rate), c.want);
  }
}

}  // namespace
}  // namespace tolvo::helper::speech::video_log
