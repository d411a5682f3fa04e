// The builder, case by case: question-and-answer pairs, pauses, the minimum
// and maximum block lengths, hard boundaries from the picture, speaker marks,
// self-introductions and topic shifts, how segments are cut at them, and the
// times, timecodes, confidences and words of the blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "helper/src/speech/video_log_builder.h"
#include "tests/helper/speech/transcript_fixtures.h"

namespace tolvo::helper::speech::video_log {
namespace {

using records::VideoLogConfig;
using records::BoundaryMode;

using fixtures::bare;
using fixtures::segment;
using fixtures::spoken;
using fixtures::transcript;
using fixtures::word;

// Builds logs from hand-timed segments and checks where the blocks end and why. Most tests call
// build_of and compare the result of cut_of, so a wrong text and a wrong reason both show in one
// comparison. Times in segments are milliseconds, while the picture signals are seconds, with
// fades in the first list and scene changes in the second. The defaults leave the signals empty,
// so a cut then comes from the words and pauses alone. Some tests call the snapping, mark and time
// helpers directly.
VideoLogOutput build_of(std::vector<Segment> segments, VideoLogConfig config = {}, VisualSignals signals = {}) {
  return build(transcript(std::move(segments)), "base", "clip.mov", config, signals);
}

// Each block as "transcript | boundary_reason", to read a whole cut at once.
std::vector<std::string> cut_of(const VideoLogOutput& log) {
  std::vector<std::string> out;
  for (const auto& b : log.blocks) out.push_back(b.transcript + " | " + b.boundary_reason);
  return out;
}

using Cut = std::vector<std::string>;

// The other settings keep their defaults, so results for two modes differ through the mode alone.
VideoLogConfig mode(BoundaryMode m) {
  VideoLogConfig c;
  c.boundaryMode = m;
  return c;
}

TEST(VideoLogBuilderTest, QuestionThenPauseThenAnswerMakesAQuestionAnswerBlock) {
  // The question ends at 2000 ms and the answer starts at 3500 ms. That pause of 1.5 s is long
  // enough for a pair; the first case of the next test leaves 1.0 s and gets a plain dialogue.
  const auto log = build_of({spoken(0, 2000, "Where were you?"), spoken(3500, 5000, "At home.")});
  ASSERT_EQ(log.blocks.size(), 1u);
  const Block& b = log.blocks[0];
  EXPECT_EQ(b.type, "qa_block");
  EXPECT_EQ(b.question, "Where were you?");
  EXPECT_EQ(b.answer, "At home.");
  EXPECT_EQ(b.transcript, "Where were you? At home.");
  EXPECT_EQ(b.boundary_reason, "question_answer_pair_with_pause");
  // A pair says nothing about who speaks, so the speaker stays unset.
  EXPECT_EQ(b.speaker, std::nullopt);
  EXPECT_DOUBLE_EQ(b.start_seconds, 0.0);
  EXPECT_DOUBLE_EQ(b.end_seconds, 5.0);
}

// A pair needs three things at once: a unit that asks, a long enough pause with no hard boundary
// in it, and a next unit that does not ask. If one is missing, the units go through the dialogue
// rules, where a question can still close the block, but then with a different reason.
TEST(VideoLogBuilderTest, QuestionAnswerRules) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    VisualSignals signals;
    Cut want;
  };
  // The gaps decide these cases. In "the answer runs on", the 100 ms between "Yes." and "Go on."
  // joins them, and the 2 s before "Later." ends the answer. The fade at 4.05 s lies in the gap
  // from 4000 to 4100 ms: it ends the answer after "yes.", but not after "yes and", where neither
  // a full stop nor enough silence allows a cut.
  const Case cases[] = {
      {"a pause under the threshold keeps question and answer in one dialogue",
       {spoken(0, 2000, "Where were you?"), spoken(3000, 4000, "At home.")},
       {},
       {"Where were you? At home. | end_of_input"}},
      {"a question followed by a question is never a pair",
       {spoken(0, 2000, "Why?"), spoken(3500, 5000, "Why not?"), spoken(5200, 6000, "Fine.")},
       {},
       {"Why? Why not? | sentence_ended_with_question", "Fine. | end_of_input"}},
      {"a dialogue closes after a later unit that asks",
       {spoken(0, 2000, "Hello there."), spoken(2500, 4000, "How are you?"), spoken(4500, 5000, "Fine.")},
       {},
       {"Hello there. How are you? | sentence_ended_with_question", "Fine. | end_of_input"}},
      {"a scene change in the pause: no pair, the dialogue closes there",
       {spoken(0, 2000, "Where were you?"), spoken(3500, 5000, "At home.")},
       {{}, {2.5}},
       {"Where were you? | scene_change", "At home. | end_of_input"}},
      {"the answer runs on until a pause",
       {spoken(0, 2000, "Ready?"), spoken(3500, 4000, "Yes."), spoken(4100, 5000, "Go on."),
        spoken(7000, 8000, "Later.")},
       {},
       {"Ready? Yes. Go on. | question_answer_pair_with_pause", "Later. | end_of_input"}},
      {"the answer stops after a unit that asks",
       {spoken(0, 2000, "Ready?"), spoken(3500, 4000, "Are you?"), spoken(4100, 5000, "Yes.")},
       {},
       // "Are you?" ends with a question, so no pair at the first question.
       {"Ready? Are you? | sentence_ended_with_question", "Yes. | end_of_input"}},
      {"the answer stops at a hard boundary after a sentence end",
       {spoken(0, 2000, "Ready?"), spoken(3500, 4000, "yes."), spoken(4100, 5000, "then more")},
       {{4.05}, {}},
       {"Ready? yes. | question_answer_pair_with_pause", "then more | end_of_input"}},
      {"the answer runs past a hard boundary without a sentence end or silence",
       {spoken(0, 2000, "Ready?"), spoken(3500, 4000, "yes and"), spoken(4100, 5000, "then more")},
       {{4.05}, {}},
       {"Ready? yes and then more | question_answer_pair_with_pause"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_of(build_of(c.segments, {}, c.signals)), c.want);
  }
}

TEST(VideoLogBuilderTest, BlockLengthLimits) {
  // 17 units of 5 s back to back make 85 s; a 10 s unit would pass 90 s.
  std::vector<Segment> long_run;
  // The units touch and have no punctuation, so no pause, question or sentence end can close the
  // block before the maximum does.
  for (int i = 0; i < 17; ++i) long_run.push_back(bare(i * 5000, i * 5000 + 5000, "more words"));
  long_run.push_back(bare(85000, 95000, "the tenth second"));
  const auto forced = build_of(long_run);
  ASSERT_EQ(forced.blocks.size(), 2u);
  EXPECT_EQ(forced.blocks[0].boundary_reason, "forced_max_duration");
  // The length is tested before a unit is added: with the last one the block would reach 95 s, so
  // it closes at 85 s and that unit opens the next block.
  EXPECT_DOUBLE_EQ(forced.blocks[0].end_seconds, 85.0);
  EXPECT_EQ(forced.blocks[1].transcript, "the tenth second");

  struct Case {
    const char* name;
    std::vector<Segment> segments;
    VideoLogConfig config;
    Cut want;
  };
  VideoLogConfig tiny_max;
  // Taken literally, 0.2 s would separate the units in both cases that use it. The first pair
  // spans 0 to 650 ms and stays together, while the second would reach 1300 ms and is split.
  tiny_max.maxBlockSeconds = 0.2;
  // A pause closes a block only when the block is already long enough. The 3 s gap after a 2 s
  // block is ignored, while a 1.5 s gap after 9 s closes. The third case leaves 10199 - 9000 =
  // 1199 ms, which is not enough. The reason names a complete sentence even where the block stops
  // mid-sentence, so it must not be read as proof of one.
  const Case cases[] = {
      {"a block under the minimum never closes on a pause",
       {bare(0, 2000, "Hello."), bare(5000, 6000, "Again.")},
       {},
       {"Hello. Again. | end_of_input"}},
      {"a long enough block closes on a pause even mid-sentence",
       {bare(0, 9000, "and then we went"), bare(10500, 11000, "Later on.")},
       {},
       {"and then we went | pause_after_complete_sentence", "Later on. | end_of_input"}},
      {"a pause just under the threshold does not close",
       {bare(0, 9000, "and then we went"), bare(10199, 11000, "on.")},
       {},
       {"and then we went on. | end_of_input"}},
      {"a maximum under one second counts as one second: 0.6 s fits",
       {bare(0, 300, "a"), bare(350, 650, "b")},
       tiny_max,
       {"a b | end_of_input"}},
      {"a maximum under one second counts as one second: 1.2 s does not",
       {bare(0, 600, "a"), bare(700, 1300, "b")},
       tiny_max,
       {"a | forced_max_duration", "b | end_of_input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_of(build_of(c.segments, c.config)), c.want);
  }
}

// A hard boundary is a wish, not an order: it takes effect only after a sentence end or across
// enough silence. The same rule holds inside a segment, which is then cut in two, and between
// segments. Without it a scene change could split a sentence in running speech.
TEST(VideoLogBuilderTest, HardBoundariesCutSegmentsOnlyAtSentenceEndsOrPauses) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    VideoLogConfig config;
    VisualSignals signals;
    Cut want;
  };
  // The silences to compare are 50 ms between "went" and "down" in the second case, which keeps
  // the segment whole, and 500 ms in the third, which cuts it. Between segments 100 ms is passed
  // and 500 ms closes. In the "Stop ." case the boundary at 410 ms falls inside the full stop's
  // own token, and the cut moves behind it so that the next block does not start with punctuation.
  const Case cases[] = {
      {"a >> token after a full stop cuts the segment and closes the block",
       {segment({word("I", 0, 500), word("agree.", 600, 1000), word(">>", 1100, 1200), word("Really", 1300, 1600),
                 word("now.", 1700, 2000)})},
       {},
       {},
       {"I agree. | speaker_change", "Really now. | end_of_input"}},
      {"lower-case words with short gaps keep the segment whole",
       {segment({word("we", 0, 400), word("went", 450, 900), word("down", 950, 1400), word("the", 1450, 1800),
                 word("road", 1850, 2200)})},
       {},
       {{0.95}, {}},
       {"we went down the road | end_of_input"}},
      {"a long enough silence before the next word cuts without a sentence end",
       {segment({word("we", 0, 400), word("went", 450, 900), word("down", 1400, 1800), word("there", 1850, 2200)})},
       {},
       {{1.0}, {}},
       {"we went | video_fade_to_black", "down there | end_of_input"}},
      {"punctuation tokens at the cut are passed over",
       {segment({word("Stop", 0, 400), word(".", 400, 420), word("Go", 1000, 1300), word("on", 1350, 1600)})},
       {},
       {{}, {0.41}},
       {"Stop . | scene_change", "Go on | end_of_input"}},
      {"a fade and a scene change at one time: the fade names the boundary",
       {spoken(0, 2000, "First part."), spoken(2100, 4000, "second part")},
       {},
       {{2.05}, {2.05}},
       {"First part. | video_fade_to_black", "second part | end_of_input"}},
      {">> marks are speaker boundaries in mode none too",
       {spoken(0, 2000, "Okay."), segment({word(">>", 2100, 2200), word("Next.", 2300, 2800)})},
       mode(BoundaryMode::kNone),
       {},
       {"Okay. | speaker_change", "Next. | end_of_input"}},
      {"a boundary inside a gap without a sentence end and under the minimum silence is passed",
       {spoken(0, 2000, "and so"), spoken(2100, 4000, "we went on")},
       {},
       {{2.05}, {}},
       {"and so we went on | end_of_input"}},
      {"a boundary with the minimum silence closes mid-sentence",
       {spoken(0, 2000, "and so"), spoken(2500, 4000, "we went on")},
       {},
       {{2.2}, {}},
       {"and so | video_fade_to_black", "we went on | end_of_input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_of(build_of(c.segments, c.config, c.signals)), c.want);
  }
}

TEST(VideoLogBuilderTest, BoundaryTimesPassThroughSecondsAndBack) {
  // A mark at 1001 ms comes back as 1000 ms (1.001 * 1000 truncates), which
  // cuts before "Okay."; at 1002 ms it stays and cuts before the mark.
  auto with_mark_at = [](std::uint64_t ms) {
    return std::vector<Segment>{segment({word("Hi.", 0, 500), word("Okay.", 1000, 1001), word(">>", ms, ms),
                                         word("Right.", 1100, 1500)})};
  };
  // At 1000 ms the boundary coincides with the start of "Okay.", so that word falls into the
  // second block although it comes before the mark in the token list.
  EXPECT_EQ(cut_of(build_of(with_mark_at(1001))), (Cut{"Hi. | speaker_change", "Okay. Right. | end_of_input"}));
  EXPECT_EQ(cut_of(build_of(with_mark_at(1002))), (Cut{"Hi. Okay. | speaker_change", "Right. | end_of_input"}));
  EXPECT_EQ(seconds_to_ms(1.001), 1000u);
  // Converting a negative, NaN or too large double straight to an unsigned integer is undefined in
  // C++, so these inputs need fixed results: 0 for the first two and the largest value for the
  // last.
  EXPECT_EQ(seconds_to_ms(-3), 0u);
  EXPECT_EQ(seconds_to_ms(std::nan("")), 0u);
  EXPECT_EQ(seconds_to_ms(1e300), UINT64_MAX);
}

TEST(VideoLogBuilderTest, SelfIntroductionsInSpeakerChangeMode) {
  struct Case {
    std::vector<const char*> words;
    bool boundary;
  };
  const Case cases[] = {
      {{"This", "is", "Maria."}, true},
      {{"This", "is", "maria."}, false},
      {{"I", "am", "john."}, false},
      {{"I", "am", "John."}, true},
      {{"I", "'m", "John."}, true},
      {{"I'm", "NASA."}, false},
      {{"I'm", "DJ."}, true},
      {{"I'm.", "Maria"}, true},
      {{"Here's", "Tom."}, true},
      {{"Heres", "Tom."}, true},
      {{"Here", "is", "Tom."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.words[0] << " " << c.words[1]);
    // Built by hand because the words come from a vector at run time, and the segment() fixture
    // takes only a braced list.
    Segment intro;
    std::uint64_t t = 2100;
    for (const char* w : c.words) {
      intro.tokens.push_back(word(w, t, t + 300));
      intro.text += std::string(intro.text.empty() ? "" : " ") + w;
      // Each word lasts 300 ms and the next starts 50 ms after it. The first starts 100 ms after
      // "Welcome back.", so no pause is long enough to explain a second block; only the
      // introduction can.
      t += 350;
    }
    intro.start_ms = 2100;
    intro.end_ms = t;
    const std::vector<Segment> segments{spoken(0, 2000, "Welcome back."), intro};
    const auto in_mode = build_of(segments, mode(BoundaryMode::kSpeakerChange));
    // The block count must be right before the first block's reason is read.
    ASSERT_EQ(in_mode.blocks.size(), c.boundary ? 2u : 1u);
    if (c.boundary) {
      EXPECT_EQ(in_mode.blocks[0].boundary_reason, "speaker_change");
    }
    // Other modes never look for introductions.
    EXPECT_EQ(build_of(segments, mode(BoundaryMode::kAuto)).blocks.size(), 1u);
  }
}

TEST(VideoLogBuilderTest, EachBoundaryModeCutsTheSameTranscriptItsOwnWay) {
  // A 0.7 s pause after 3 s of speech, a self-introduction, a change of
  // vocabulary, and a 1.4 s pause after 12 s of speech.
  const std::vector<Segment> segments{
      spoken(0, 3000, "camera lighting check."),
      spoken(3700, 6000, "camera lighting again."),
      spoken(6100, 9000, "This is Maria with camera lighting."),
      spoken(9200, 12000, "Budget spreadsheet numbers."),
      spoken(13400, 16000, "Final words here."),
  };
  const Cut by_pause{"camera lighting check. camera lighting again. This is Maria with camera lighting. Budget "
                     "spreadsheet numbers. | pause_after_complete_sentence",
                     "Final words here. | end_of_input"};
  struct Case {
    BoundaryMode mode;
    Cut want;
  };
  // In aggressive mode the 700 ms gap after 3 s already closes. In speaker change mode the second
  // block starts at 6100 ms and is only 5.9 s long at the 1.4 s gap, too short to close there, so
  // it runs to the end. In topic shift mode the first three segments stay together because
  // "camera" and "lighting" come back, and each of the last two brings new words.
  const Case cases[] = {
      {BoundaryMode::kAuto, by_pause},
      {BoundaryMode::kVideoFadeToBlack, by_pause},
      {BoundaryMode::kSceneChange, by_pause},
      {BoundaryMode::kNone, by_pause},
      {BoundaryMode::kConservative,  // a 2 s pause and 15 s blocks: nothing closes early
       {"camera lighting check. camera lighting again. This is Maria with camera lighting. Budget spreadsheet "
        "numbers. Final words here. | end_of_input"}},
      {BoundaryMode::kAggressive,  // a 0.5 s pause after 3 s is enough
       {"camera lighting check. | pause_after_complete_sentence",
        "camera lighting again. This is Maria with camera lighting. Budget spreadsheet numbers. | "
        "pause_after_complete_sentence",
        "Final words here. | end_of_input"}},
      {BoundaryMode::kSpeakerChange,
       {"camera lighting check. camera lighting again. | speaker_change",
        "This is Maria with camera lighting. Budget spreadsheet numbers. Final words here. | end_of_input"}},
      {BoundaryMode::kTopicShift,
       {"camera lighting check. camera lighting again. This is Maria with camera lighting. | topic_shift",
        "Budget spreadsheet numbers. | topic_shift", "Final words here. | end_of_input"}},
  };
  for (const auto& c : cases) {
    // The mode is a scoped enum, which has no stream output of its own, so its number identifies
    // the failing case.
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(cut_of(build_of(segments, mode(c.mode))), c.want);
  }
}

TEST(VideoLogBuilderTest, TopicShiftsWhereTheVocabularyChanges) {
  const std::vector<Segment> shift{spoken(0, 3000, "The camera lighting setup matters."),
                                   spoken(3100, 6000, "Budget spreadsheet numbers tonight.")};
  EXPECT_EQ(cut_of(build_of(shift, mode(BoundaryMode::kTopicShift))),
            (Cut{"The camera lighting setup matters. | topic_shift",
                 "Budget spreadsheet numbers tonight. | end_of_input"}));
  // The same change of vocabulary goes unnoticed in the automatic mode.
  EXPECT_EQ(build_of(shift, mode(BoundaryMode::kAuto)).blocks.size(), 1u);

  // "Yes it is." yields no keywords. With nothing to compare there is no shift, so short replies
  // do not break a topic.
  const std::vector<Segment> no_keywords{spoken(0, 3000, "The camera lighting setup matters."),
                                         spoken(3100, 6000, "Yes it is.")};
  EXPECT_EQ(build_of(no_keywords, mode(BoundaryMode::kTopicShift)).blocks.size(), 1u);

  // One shared keyword of three distinct: 1/3 > 0.2, no shift.
  const std::vector<Segment> shared{spoken(0, 3000, "camera lighting."), spoken(3100, 6000, "camera budget.")};
  EXPECT_EQ(build_of(shared, mode(BoundaryMode::kTopicShift)).blocks.size(), 1u);
}

TEST(VideoLogBuilderTest, SnappingMovesBoundariesToMarksThenSentenceStarts) {
  // The only mark is at 10 s, and the sentence start to reach is "Then" at 12 s. The last segment
  // starts with a small letter after a finished sentence and lies far from the tested times.
  const std::vector<Segment> segments{
      segment({word("Hello", 0, 500), word("there.", 600, 1000)}),
      segment({word(">>", 10000, 10100), word("so", 10200, 10500), word("anyway.", 10600, 11000)}),
      segment({word("Then", 12000, 12400), word("more.", 12500, 13000)}),
      segment({word("and", 40000, 40400), word("then", 40500, 41000)}),
  };
  // 15 s: the mark 5 s away wins over the sentence start 3 s away.
  // 20.5 s: no mark within 8 s, the sentence start at 12 s is 8.5 s away.
  // 19 s: the sentence start at 12 s is just inside the window (7 s).
  // 1 s: the mark at 10 s is 9 s away, and so is the sentence start there.
  // 4 s: the mark at 10 s, 6 s away.
  EXPECT_EQ(snap_boundaries_to_sentence_ends({15.0, 20.5, 19.0, 1.0, 4.0}, segments),
            (std::vector<double>{10.0, 20.5, 12.0, 1.0, 10.0}));
  // At 20 s the sentence start at 12 s is exactly 8 s away and is still taken, so the window
  // includes its edge. At 30 s nothing is near enough and the time stays.
  EXPECT_EQ(snap_boundaries_to_sentence_ends({20.0, 30.0}, segments), (std::vector<double>{12.0, 30.0}));
  // Of two equally near sentence starts the earlier wins.
  const std::vector<Segment> two_starts{
      segment({word("One.", 0, 500), word("Two", 1000, 1200), word("too.", 1300, 1500), word("Three", 3000, 3200)})};
  // "Two" at 1 s and "Three" at 3 s are both 1 s away from the boundary.
  EXPECT_EQ(snap_boundaries_to_sentence_ends({2.0}, two_starts), (std::vector<double>{1.0}));
  EXPECT_TRUE(snap_boundaries_to_sentence_ends({}, segments).empty());
}

TEST(VideoLogBuilderTest, CaptionSpeakerMarksAreSortedAndDistinct) {
  // The token at 5000 ms comes first here but last in the result, and the two tokens starting at
  // 1000 ms give one entry. The escaped form "&gt;&gt;" counts as a mark; a single ">" and three
  // escaped ones do not.
  const std::vector<Segment> segments{
      segment({word("&gt;&gt;", 5000, 5000), word("yes", 5100, 5300)}),
      segment({word(">>>", 1000, 1100), word(" >> ", 1000, 1100), word("&gt;&gt;&gt;", 3000, 3100),
               word(">", 4000, 4100)}),
  };
  EXPECT_EQ(detect_caption_speaker_marks(segments), (std::vector<std::uint64_t>{1000, 5000}));
}

TEST(VideoLogBuilderTest, TimesTimecodesAndWordsCarryTheTimecodeStart) {
  VideoLogConfig hour;
  hour.timecodeStart = "01:00:00:00";
  const std::vector<Segment> segments{spoken(0, 2000, "Good morning."), spoken(2100, 4000, "Rolling now.")};
  const auto log = build_of(segments, hour);
  ASSERT_EQ(log.blocks.size(), 1u);
  EXPECT_DOUBLE_EQ(log.blocks[0].start_seconds, 3600.0);
  EXPECT_DOUBLE_EQ(log.blocks[0].end_seconds, 3604.0);
  // The offset is real time; the timecode counts 29.97 frames on a base of 30.
  EXPECT_EQ(log.blocks[0].start_tc, "00:59:56:12");
  // The duration is that of the media, so the timecode start shifts blocks and words but is not
  // added here.
  EXPECT_DOUBLE_EQ(log.media.duration_seconds, 4.0);
  EXPECT_EQ(log.media.timecode_start, "01:00:00:00");
  ASSERT_EQ(log.words.size(), 4u);
  EXPECT_DOUBLE_EQ(log.words[0].start_seconds, 3600.0);
  EXPECT_DOUBLE_EQ(log.words[3].end_seconds, 3604.0);

  // At a whole rate the frames and the counting base agree, and the hour comes out even: 3600 * 25
  // = 90000 frames, divided by 25.
  hour.frameRate = 25;
  const auto at25 = build_of(segments, hour);
  EXPECT_EQ(at25.blocks[0].start_tc, "01:00:00:00");
  EXPECT_EQ(at25.blocks[0].end_tc, "01:00:04:00");
  EXPECT_DOUBLE_EQ(at25.media.frame_rate, 25.0);

  VideoLogConfig three_parts;
  // Without the frames part the text gives no offset, so times start at 0. It is not an error, and
  // the document still repeats the text as it was given.
  three_parts.timecodeStart = "01:00:00";
  const auto plain = build_of(segments, three_parts);
  EXPECT_DOUBLE_EQ(plain.blocks[0].start_seconds, 0.0);
  EXPECT_EQ(plain.media.timecode_start, "01:00:00");

  // A rate below 0.5 still gives timecodes (counted at 30 frames per second).
  VideoLogConfig slow;
  slow.frameRate = 0.25;
  const auto at_slow = build_of(segments, slow);
  // 4 s at 30 frames per second are 120 frames, which is four full seconds. The document below
  // still reports the rate that was configured.
  EXPECT_EQ(at_slow.blocks[0].end_tc, "00:00:04:00");
  EXPECT_DOUBLE_EQ(at_slow.media.frame_rate, 0.25);
}

TEST(VideoLogBuilderTest, ConfidenceIsTheGeometricMeanOfTokenProbabilities) {
  struct Case {
    std::vector<double> ps;
    std::optional<double> want;
  };
  // The mean is taken through logarithms. For 0.5 and 0.0 it is exp((ln 0.5 + 0) / 2) = sqrt(0.5),
  // about 0.707: the token without a probability adds nothing to the sum but still counts in the
  // divisor. A plain product would give 0. Without tokens there is no confidence at all, which is
  // not the same as 0.
  const Case cases[] = {
      {{0.9, 0.9}, 0.9},
      {{0.5, 0.0}, std::sqrt(0.5)},  // a token without probability adds 0 to the sum of logarithms
      {{1.5, 2.0}, 1.0},             // capped at 1
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ps.size());
    // The text is set apart from the tokens, so the case without tokens still gives a block to
    // look at.
    Segment s = bare(0, 1000, "words here");
    std::uint64_t t = 0;
    for (double p : c.ps) {
      s.tokens.push_back(word("w", t, t + 100, p));
      t += 100;
    }
    const auto log = build_of({s});
    ASSERT_EQ(log.blocks.size(), 1u);
    if (c.want) {
      ASSERT_TRUE(log.blocks[0].confidence);
      EXPECT_NEAR(*log.blocks[0].confidence, *c.want, 1e-12);
    } else {
      EXPECT_EQ(log.blocks[0].confidence, std::nullopt);
    }
    // Words come from tokens alone: a segment with text but no tokens makes a block and no words.
    EXPECT_EQ(log.words.size(), c.ps.size());
  }
}

TEST(VideoLogBuilderTest, BlocksAndWordsAreNumberedAndLinked) {
  // Each segment is long enough and followed by a pause: one block each.
  std::vector<Segment> segments;
  // Each segment lasts 9 s and the next starts 2 s later, enough on both counts to close a block
  // on the pause. Ten thousand of them are needed to pass the four digits of the padded number.
  for (std::uint64_t i = 0; i < 10000; ++i) segments.push_back(spoken(i * 11000, i * 11000 + 9000, "Word here."));
  const auto log = build_of(segments);
  ASSERT_EQ(log.blocks.size(), 10000u);
  EXPECT_EQ(log.blocks[0].id, "block_0001");
  EXPECT_EQ(log.blocks[99].id, "block_0100");
  // The padding is a minimum width, so the number grows to five digits instead of being cut or
  // starting over.
  EXPECT_EQ(log.blocks[9999].id, "block_10000");
  EXPECT_EQ(log.blocks[0].boundary_reason, "pause_after_complete_sentence");
  EXPECT_EQ(log.blocks[9999].boundary_reason, "end_of_input");
  ASSERT_EQ(log.words.size(), 20000u);
  // A word holds the index of its block, not its id. Word 2 is the first of the second segment, so
  // it leads to blocks[1], whose id counts from one.
  EXPECT_EQ(log.blocks.at(log.words[2].block).id, "block_0002");
  EXPECT_EQ(log.words[2].word, "Word");
  EXPECT_DOUBLE_EQ(log.words[2].start_seconds, 11.0);
}

TEST(VideoLogBuilderTest, DocumentFieldsOfABlock) {
  // The mark stands before the first word, so it has nothing to close: it is taken out of the text
  // and leaves no empty block in front.
  const auto log = build(transcript({spoken(0, 3000, ">> Camera rolling, camera ready. Lighting is set.", 0.8)},
                                    std::nullopt),
                         "medium", "clip.mov", {}, {});
  ASSERT_EQ(log.blocks.size(), 1u);
  const Block& b = log.blocks[0];
  EXPECT_EQ(b.type, "dialogue_block");
  EXPECT_EQ(b.question, std::nullopt);
  EXPECT_EQ(b.answer, std::nullopt);
  EXPECT_EQ(b.transcript, "Camera rolling, camera ready. Lighting is set.");
  EXPECT_EQ(b.summary, "Camera rolling, camera ready. Lighting is set.");
  // "camera" occurs twice and is listed once, in lower case and without its punctuation. The short
  // words "is" and "set" are left out.
  EXPECT_EQ(b.keywords, (std::vector<std::string>{"camera", "rolling", "ready", "lighting"}));
  // The words keep the mark: they are whisper-cli's tokens, unedited.
  EXPECT_EQ(log.words[0].word, ">>");
  EXPECT_EQ(log.transcription_engine.name, "whisper");
  EXPECT_EQ(log.transcription_engine.model, "medium");
  EXPECT_EQ(log.transcription_engine.language, std::nullopt);
  EXPECT_EQ(log.media.source, "clip.mov");
  EXPECT_TRUE(log.warnings.empty());
}

TEST(VideoLogBuilderTest, AnEmptyTranscriptGivesAnEmptyLog) {
  // Boundaries from the picture only divide speech, so three of them without a segment still make
  // no block. The media fields must be filled all the same, with a duration of 0 and the default
  // rate and timecode start.
  const auto log = build_of({}, {}, {{1.0, 2.0}, {3.0}});
  EXPECT_TRUE(log.blocks.empty());
  EXPECT_TRUE(log.words.empty());
  EXPECT_DOUBLE_EQ(log.media.duration_seconds, 0.0);
  EXPECT_DOUBLE_EQ(log.media.frame_rate, 29.97);
  EXPECT_EQ(log.media.timecode_start, "00:00:00:00");
}

}  // namespace
}  // namespace tolvo::helper::speech::video_log
