// What the job tells whisper-cli and how it reads whisper-cli's lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>

#include "helper/src/speech/whisper_cli.h"

namespace tolvo::helper::speech {
namespace {

// Fixed tables compare the arguments built for whisper-cli, and the values parsed from its output,
// with exact expectations. The argument vector is compared whole, so the order of options counts
// as well as their presence. For a line that does not fit, the parsers give nullopt rather than a
// default, which keeps "nothing reported" apart from a real value.
TEST(WhisperCli, ArgumentList) {
  records::TranscribeArgs args;
  args.whisper_cli_path = "/opt/whisper/whisper-cli";
  args.model_path = "/m/ggml-base.bin";
  // The common part ends in "--language" because a value follows in every row: "auto" when none is
  // given, while an empty string stays an argument of its own.
  const std::vector<std::string> head{"/opt/whisper/whisper-cli", "-m", "/m/ggml-base.bin", "-f", "/t/a.wav",
                                      "--output-json-full", "--output-file", "/t/out.x", "--print-progress",
                                      "--no-prints", "--language"};
  const struct {
    const char* name;
    std::optional<std::string> language;
    bool translate;
    std::vector<std::string> tail;
  } cases[] = {
      {"absent language", std::nullopt, false, {"auto"}},
      {"given language", "de", false, {"de"}},
      {"empty language goes as given", "", false, {""}},
      {"translate comes last", "fr", true, {"fr", "--translate"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    args.language = c.language;
    args.translate = c.translate;
    auto expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(whisper_cli_argv(args, "/t/a.wav", "/t/out.x"), expected);
  }
}

TEST(WhisperCli, ProgressLines) {
  // A match needs the word, an equals sign after it and then a number before a percent sign, with
  // blanks around the number ignored. The value is not limited to 0 to 100.
  const struct {
    const char* line;
    std::optional<double> pct;
  } cases[] = {
      {"whisper_print_progress_callback: progress = 100%", 100},
      {"whisper_print_progress_callback: progress =  45%", 45},
      {"whisper_print_progress_callback: progress =   5%", 5},
      {"progress = 12.5 % done", 12.5},
      {"progress = 150%", 150},  // stored as written
      {"progress = -3%", -3},
      {"progress=7%", 7},
      {"progress = abc%", std::nullopt},
      {"progress 45%", std::nullopt},
      {"progress = 45", std::nullopt},
      {"progress = %", std::nullopt},
      {"output_json: saving output to '/t/out.json'", std::nullopt},
      {"Progress = 45%", std::nullopt},  // the word is matched as written
      {"in progress: x = 3 %", 3},       // the first "=" after the word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_progress_line(c.line), c.pct);
  }
  // NaN counts as a number here too, and needs its own check because it never compares equal.
  const auto nan = parse_progress_line("progress = nan%");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(WhisperCli, LanguageLines) {
  // The code ends before the blank in "en (p = ...", keeps the hyphen of "zh-TW", and cannot
  // consist of digits.
  const struct {
    const char* line;
    std::optional<std::string> lang;
  } cases[] = {
      {"whisper_full_with_state: auto-detected language: en (p = 0.999993)", "en"},
      {"auto-detected language: zh-TW", "zh-TW"},
      {"auto-detected language:   de", "de"},
      {"auto-detected language: 123", std::nullopt},
      {"auto-detected language:", std::nullopt},
      {"detected language: en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_language_line(c.line), c.lang);
  }
}

TEST(WhisperCli, ExitStatusTexts) {
  // The signaled flag decides which field is described: the code of 0 in the two signal cases does
  // not appear in their text.
  EXPECT_EQ(describe_exit_status({.signaled = false, .code = 3}), "exit status: 3");
  EXPECT_EQ(describe_exit_status({.signaled = true, .code = 0, .signal = SIGKILL}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(describe_exit_status({.signaled = true, .code = 0, .signal = SIGABRT, .core_dumped = true}),
            "signal: 6 (SIGABRT) (core dumped)");
}

}  // namespace
}  // namespace tolvo::helper::speech
