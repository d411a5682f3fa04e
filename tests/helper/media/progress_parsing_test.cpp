// FFmpeg progress blocks, ffprobe totals and the standard-error texts that
// failure documents quote.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "helper/src/media/ffmpeg_progress.h"
#include "helper/src/media/ffmpeg_runner.h"
#include "helper/src/media/tool_binaries.h"

namespace tolvo::helper::media {
namespace {

using common::Json;

// Feeds literal text to the parsers that turn tool output into what a job reports. Lines become a
// key-value map, a progress block measured against ProbeTotals becomes a percentage, and those
// totals come from ffprobe's JSON. The last two tests cover standard error: stderr_preview
// shortens a complete text, while StderrCollector takes chunks and gives its text at finish(). No
// process is started, so the expected values can be worked out by hand.
TEST(FfmpegKeyValueLines, SplitsAtFirstEqualsTrimsAndKeepsLastRepeat) {
  const KeyValueMap map = parse_ffmpeg_kv_lines(
      "frame=10\r\n"
      "  fps = 25.0  \n"
      "\n"
      "no equals sign\n"
      "a=b=c\n"
      "=x\n"
      "frame=12\n"
      "speed=1.5x");
  // The line without an equals sign is dropped, but "=x" is kept under an empty key. The last line
  // counts although no newline ends it.
  EXPECT_EQ(map, (KeyValueMap{{"", "x"}, {"a", "b=c"}, {"fps", "25.0"}, {"frame", "12"}, {"speed", "1.5x"}}));
}

// frames and duration_ms are the totals the block is measured against, not values read from it.
// progress is a percentage with three decimals.
struct PayloadCase {
  const char* name;
  const char* block;
  std::optional<double> frames;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> progress;  // nullopt: no payload
};

TEST(FfmpegProgressPayload, PicksTheFirstUsableMeasure) {
  // Measures are tried in the order frame, out_time, out_time_us, out_time_ms, and one that is
  // unreadable, negative or without its total is passed over. So 250 of 1000 frames gives 25.000
  // although the time alone would give 90. out_time_ms counts as milliseconds up to ten times the
  // duration and as microseconds beyond: for 10000 ms, 100000 is capped at 100.000, while 100001
  // becomes about 100 ms, or 1.000. A total of zero gives no payload, as nothing can be divided by
  // it.
  const PayloadCase cases[] = {
      {"frames win over time", "frame=250\nout_time=00:00:09.000000\nprogress=continue\n", 1000.0, 10000, "25.000"},
      {"frames past the total are capped", "frame=1200\n", 1000.0, std::nullopt, "100.000"},
      {"out_time against the duration", "out_time=00:00:05.000000\n", std::nullopt, 10000, "50.000"},
      {"hours and minutes count", "out_time=01:01:00.5\n", std::nullopt, 7200000, "50.840"},
      {"unreadable frame falls back to time", "frame=N/A\nout_time=00:00:02.5\n", 10.0, 10000, "25.000"},
      {"N/A out_time falls to out_time_us", "out_time=N/A\nout_time_us=2500000\n", std::nullopt, 10000, "25.000"},
      {"then to out_time_ms", "out_time=N/A\nout_time_us=N/A\nout_time_ms=2500\n", std::nullopt, 10000, "25.000"},
      {"negative out_time unused", "out_time=-00:00:00.023\n", std::nullopt, 10000, std::nullopt},
      {"negative microseconds unused", "out_time_us=-23000\nout_time_ms=-23000\n", std::nullopt, 10000,
       std::nullopt},
      {"four-part out_time unused", "out_time=1:02:03:04\n", std::nullopt, 10000000, std::nullopt},
      {"negative seconds unused", "out_time=0:0:-0.5\n", std::nullopt, 10000, std::nullopt},
      {"out_time_ms as milliseconds", "out_time_ms=5000\n", std::nullopt, 10000, "50.000"},
      {"out_time_ms as microseconds", "out_time_ms=5000000\n", std::nullopt, 10000, "50.000"},
      {"just past ten times the duration", "out_time_ms=100001\n", std::nullopt, 10000, "1.000"},
      {"exactly ten times the duration", "out_time_ms=100000\n", std::nullopt, 10000, "100.000"},
      {"huge duration never overflows", "out_time_ms=5\n", std::nullopt,
       std::numeric_limits<std::uint64_t>::max() / 5, "0.000"},
      {"zero duration without frames", "out_time=00:00:05.0\n", std::nullopt, 0, std::nullopt},
      {"no totals at all", "frame=10\nout_time=00:00:05.0\n", std::nullopt, std::nullopt, std::nullopt},
      {"plus signs are digits too", "out_time=+0:+0:+5\n", std::nullopt, 10000, "50.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto payload = parse_ffmpeg_progress_payload(std::string_view(c.block), ProbeTotals{c.frames, c.duration_ms});
    // A mismatch ends the test here, so *c.progress is read only when it holds a value.
    ASSERT_EQ(payload.has_value(), c.progress.has_value());
    if (payload) {
      EXPECT_EQ(payload->progress, *c.progress);
    }
  }
}

TEST(FfmpegProgressPayload, CarriesFpsAndSpeedWithDefaults) {
  // 50 of 100 frames is enough for a payload, so fps and speed are the only things that differ
  // between the two blocks.
  const ProbeTotals totals{100.0, std::nullopt};
  const auto with = parse_ffmpeg_progress_payload(std::string_view("frame=50\nfps=24.5\nspeed=2.01x\n"), totals);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->fps, "24.5");
  EXPECT_EQ(with->speed, "2.01x");
  const auto without = parse_ffmpeg_progress_payload(std::string_view("frame=50\n"), totals);
  ASSERT_TRUE(without);
  // Both defaults are texts, and the one for speed keeps the "x" that FFmpeg writes after the
  // number.
  EXPECT_EQ(without->fps, "0");
  EXPECT_EQ(without->speed, "0x");
}

TEST(ProbeTotals, ReadsTheFirstVideoStreamAndTheFormat) {
  struct Case {
    const char* name;
    const char* probe;
    std::optional<double> frames;
    std::optional<std::uint64_t> duration_ms;
  };
  // The format's duration goes first: 2.000000 gives 2000 ms although the stream says 1.9. Without
  // it the first video stream's 3.25 gives 3250, and the 75 frames of the second video stream are
  // not used. Only JSON strings are read, and zero counts as absent, so a later division never
  // meets it.
  const Case cases[] = {
      {"typical", R"({"format":{"duration":"2.000000"},"streams":[{"codec_type":"audio","nb_frames":"94"},
                      {"codec_type":"video","nb_frames":"50","duration":"1.9"}]})",
       50.0, 2000},
      {"first video stream only", R"({"format":{},"streams":[{"codec_type":"video","duration":"3.25"},
                                   {"codec_type":"video","nb_frames":"75"}]})",
       std::nullopt, 3250},
      {"format N/A and no video", R"({"format":{"duration":"N/A"},"streams":[{"codec_type":"audio"}]})",
       std::nullopt, std::nullopt},
      {"numbers are not strings", R"({"format":{"duration":2.0},"streams":[{"codec_type":"video","nb_frames":50}]})",
       std::nullopt, std::nullopt},
      {"zero frames are absent", R"({"format":{"duration":"0"},"streams":[{"codec_type":"video","nb_frames":"0"}]})",
       std::nullopt, std::nullopt},
      {"streams not an array", R"({"format":{"duration":"1.5"},"streams":{"codec_type":"video"}})", std::nullopt,
       1500},
      {"not an object", R"([1,2,3])", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeTotals totals = probe_totals(Json::parse(c.probe));
    EXPECT_EQ(totals.total_frames, c.frames);
    EXPECT_EQ(totals.total_duration_ms, c.duration_ms);
  }
}

TEST(StderrPreview, TrimsCutsAtCharacterBoundariesAndNamesSilence) {
  // Exactly the limit in bytes: this text passes whole, and one byte more brings the dots, which
  // are added on top of the 1200.
  const std::string a1200(1200, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // In the case across the cut, the two-byte character would fill bytes 1200 and 1201. It is left
  // out whole, so 1199 letters remain before the dots.
  const Case cases[] = {
      {"empty", "", "no stderr output"},
      {"white space only", " \n\t \xC2\xA0", "no stderr output"},
      {"trimmed", "  boom\n", "boom"},
      {"exactly 1200 bytes", a1200, a1200},
      {"1201 bytes", a1200 + "b", a1200 + "..."},
      {"multi-byte character across the cut", std::string(1199, 'a') + "\xC3\xA9tail",
       std::string(1199, 'a') + "..."},
      {"invalid bytes replaced", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stderr_preview(c.input), c.expected);
  }
}

TEST(StderrCollector, KeepsAValidTrimmedHeadOfTheWholeStream) {
  const std::string a8192(8192, 'a');
  // Each call uses a new collector, and the list entries stand for separate reads, so a case can
  // place a chunk edge where it matters.
  auto collect = [](std::initializer_list<std::string> chunks) {
    StderrCollector c;
    for (const auto& chunk : chunks) c.feed(chunk);
    return c.finish();
  };
  // Silence gives an empty text here, just as invalid input does below; stderr_preview names
  // silence and replaces bad bytes instead.
  EXPECT_EQ(collect({}), "");
  // White space at the start may span several chunks and is dropped across them. The space after
  // "first" ends a chunk but has to stay, as more text follows.
  EXPECT_EQ(collect({"  \n", "  ", "\tfirst ", "line\n\n"}), "first line");
  EXPECT_EQ(collect({a8192}), a8192);
  EXPECT_EQ(collect({a8192, "b"}), a8192 + "...");
  EXPECT_EQ(collect({std::string(9000, 'x')}), std::string(8192, 'x') + "...");
  // A character split between two reads is still valid text.
  EXPECT_EQ(collect({"caf\xC3", "\xA9"}), "caf\xC3\xA9");
  // One bad byte anywhere, even far past the kept head, empties the text.
  EXPECT_EQ(collect({"fine", "\xC3("}), "");
  // The head is full after 8192 bytes, yet checking has to go on through the remaining 2 MiB to
  // meet the bad byte.
  EXPECT_EQ(collect({std::string(2u << 20, 'z'), "\xFF"}), "");
  // Only finish() can tell that the missing byte will not come; until then this looks like a
  // character split between reads.
  EXPECT_EQ(collect({"ends inside a character \xE2\x82"}), "");
  // A cut never splits a character.
  EXPECT_EQ(collect({std::string(8191, 'a') + "\xE2\x82\xAC"}), std::string(8191, 'a') + "...");
}

}  // namespace
}  // namespace tolvo::helper::media
