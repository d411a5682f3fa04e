// The pre-pass's pieces that need no video: its filter chain and command
// line, its two line parsers, and its readers on real pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "common/child_process.h"
#include "helper/src/speech/visual_signals.h"

namespace tolvo::helper::speech {
namespace {

using records::VideoLogConfig;
using records::BoundaryMode;

// Table-driven tests fix the exact text handed to ffmpeg and the exact numbers read back, as a
// changed character in either would alter detection without a compile error. Settings pass through
// effective() first, then visual_filter_chain() builds the value that visual_prepass_argv() places
// after "-vf". The reader tests run a script through writer(), hand its standard output to a
// collector and only then wait for the child, because a writer facing a full pipe cannot end until
// somebody reads.
TEST(VisualSignalsTest, FilterChainFollowsTheEffectiveSettings) {
  struct Case {
    const char* name;
    VideoLogConfig config;
    const char* want;
  };
  // Starts from the default settings and applies one change, so a row shows the effect of that
  // field alone.
  auto with = [](auto&& set) {
    VideoLogConfig c;
    set(c);
    return c;
  };
  // "metadata=print:file=-" goes with the select filter and is absent from the black-only chain,
  // because it prints the frames that select let through to standard output.
  const Case cases[] = {
      {"defaults: both filters, black first", {},
       "blackdetect=d=0.400:pic_th=0.98,select='gt(scene,0.400)',metadata=print:file=-"},
      {"black minimum raised to 0.05", with([](auto& c) { c.blackMinDurationSeconds = 0.01; }),
       "blackdetect=d=0.050:pic_th=0.98,select='gt(scene,0.400)',metadata=print:file=-"},
      {"threshold above 1", with([](auto& c) { c.sceneThreshold = 1.7; }),
       "blackdetect=d=0.400:pic_th=0.98,select='gt(scene,1.000)',metadata=print:file=-"},
      {"threshold below 0", with([](auto& c) { c.sceneThreshold = -0.2; }),
       "blackdetect=d=0.400:pic_th=0.98,select='gt(scene,0.000)',metadata=print:file=-"},
      {"three decimals, rounded", with([](auto& c) { c.blackMinDurationSeconds = 1.23456; }),
       "blackdetect=d=1.235:pic_th=0.98,select='gt(scene,0.400)',metadata=print:file=-"},
      {"a huge minimum is written whole", with([](auto& c) { c.blackMinDurationSeconds = 1e20; }),
       "blackdetect=d=100000000000000000000.000:pic_th=0.98,select='gt(scene,0.400)',metadata=print:file=-"},
      {"scenes only: no comma", with([](auto& c) { c.boundaryMode = BoundaryMode::kSceneChange; }),
       "select='gt(scene,0.400)',metadata=print:file=-"},
      {"black only", with([](auto& c) { c.boundaryMode = BoundaryMode::kVideoFadeToBlack; }),
       "blackdetect=d=0.400:pic_th=0.98"},
      {"aggressive threshold", with([](auto& c) { c.boundaryMode = BoundaryMode::kAggressive; }),
       "blackdetect=d=0.400:pic_th=0.98,select='gt(scene,0.300)',metadata=print:file=-"},
      {"none", with([](auto& c) { c.boundaryMode = BoundaryMode::kNone; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(visual_filter_chain(effective(c.config, "clip.mov")), c.want);
  }
  // The chain is one argument, quotes and all; the input path is one too.
  EXPECT_EQ(visual_prepass_argv("/opt/ff/ffmpeg", "/in/my clip; rm -rf.mov", "a,b='c'"),
            (std::vector<std::string>{"/opt/ff/ffmpeg", "-hide_banner", "-nostats", "-i", "/in/my clip; rm -rf.mov",
                                      "-an", "-vf", "a,b='c'", "-f", "null", "-"}));
}

TEST(VisualSignalsTest, LineParsers) {
  // Each line is offered to both parsers, so a row also states which parser has to ignore it.
  struct Case {
    const char* line;
    std::optional<double> black;
    std::optional<double> pts;
  };
  // The number must follow the colon at once and ends at white space: in the row with the tab, "2"
  // is read, and the later black_start:9 is not looked at.
  const Case cases[] = {
      {"[blackdetect @ 0x55d1] black_start:12.48 black_end:14 black_duration:1.52", 12.48, std::nullopt},
      {"black_start:3 black_end:4", std::nullopt, std::nullopt},  // no "blackdetect"
      {"[blackdetect @ 0x1] black_start: 3", std::nullopt, std::nullopt},
      {"[blackdetect @ 0x1] black_start:", std::nullopt, std::nullopt},
      {"[blackdetect @ 0x1] black_start:1e1", 10.0, std::nullopt},
      {"[blackdetect @ 0x1] black_start:abc", std::nullopt, std::nullopt},
      {"[blackdetect @ 0x1] black_start:2\tblack_end:3 black_start:9", 2.0, std::nullopt},
      {"frame:3    pts:96256   pts_time:7.52", std::nullopt, 7.52},
      {"frame:0 pts:1 pts_time:1.4", std::nullopt, 1.4},
      {"frame:0 pts:1 pts_time: 1.4", std::nullopt, std::nullopt},
      {"pts_time:1e1", std::nullopt, 10.0},
      {"pts_time:-0.04", std::nullopt, -0.04},
      {"lavfi.scene_score=1.000000", std::nullopt, std::nullopt},
      {"blackdetect pts_time:5 black_start:6", 6.0, 5.0},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_blackdetect_start(c.line), c.black);
    EXPECT_EQ(parse_metadata_pts_time(c.line), c.pts);
  }
  // Infinity and NaN are accepted as numbers and passed on, so callers can receive them. NaN is
  // unequal even to itself, which is why it cannot be a row of the table above.
  const auto inf = parse_metadata_pts_time("pts_time:INFINITY");
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(*inf));
  const auto nan = parse_blackdetect_start("[blackdetect] black_start:NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

common::ChildProcess writer(const std::string& script) {
  common::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.err = common::StdStream::kNull;
  auto child = common::ChildProcess::start(spec);
  if (!child) ADD_FAILURE() << child.error().message;
  return std::move(*child);
}

TEST(VisualSignalsTest, ReadersTakeEveryLineAndCloseTheirStream) {
  // A carriage return, noise, an empty line, a line of 100,000 zeros and a last line without a
  // newline: the three times must survive them all.
  auto child = writer(
      "printf 'frame:0 pts_time:1\\r\\nnoise\\n\\nframe:1 pts_time:2.5\\n'; "
      "printf '%0100000d\\n' 0; printf 'frame:2 pts_time:3'");
  // From here on the reader, not the child object, has to close this descriptor.
  const int fd = child.release_stdout();
  EXPECT_EQ(collect_pts_times(fd), (std::vector<double>{1.0, 2.5, 3.0}));
  // This must directly follow the read, since a descriptor opened in between could be given the
  // same number.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the reader
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(VisualSignalsTest, ReadersDrainToTheEndAfterALineThatIsNotText) {
  // Parsing stops at the bad line, but the writer must still be able to
  // write everything after it: it ends normally, not on a broken pipe.
  auto child = writer(
      "printf '[blackdetect] black_start:1\\n[blackdetect] \\377 black_start:2\\n'; "
      "head -c 2000000 /dev/zero; printf '\\n[blackdetect] black_start:3\\n'");
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The 2 on that line and the 3 after it
  // are therefore missing from the result, though both have the right form. The 2,000,000 zero
  // bytes exceed what a pipe holds by default, so the script can finish only if the reader keeps
  // draining.
  EXPECT_EQ(collect_black_starts(child.release_stdout()),
            (std::vector<double>{1.0}));
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->signaled);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace tolvo::helper::speech
