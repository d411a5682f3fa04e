// Pure pieces of the helper's window side: display names, the ping parser, the
// cache-limit text, the version, the access table, the page table and icons.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <regex>

#include "common/version.h"
#include "helper/src/app/app_context.h"
#include "helper/src/app/app_icon.h"
#include "helper/src/app/build_info.h"
#include "helper/src/app/diagnostics.h"
#include "helper/src/app/preferences.h"
#include "helper/src/app/window_state.h"

namespace tolvo::helper::app {
namespace {

using records::AdvancedTranscodeArgs;
using records::S3CloneArgs;
using records::S3CloneServer;
using records::S3CopyArgs;
using records::S3CopyDownload;
using records::S3CopyUpload;
using records::TranscodeArgs;
using records::TranscribeInputPath;
using records::TranscribeInputS3;

// The name is the last real path component: a trailing slash or "." is skipped, so
// "/media/out/clip.mov/." still gives "clip.mov". When nothing is left, or the last component is
// "..", the fallback is "output", so the label is never blank for these inputs. Valid UTF-8 passes
// through unchanged, while the lone byte 0xff comes back as ef bf bd, the replacement character
// U+FFFD.
TEST(DisplayNames, TranscodeOutputs) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/media/out/clip.mov", "clip.mov"},
      {"clip.mov", "clip.mov"},
      {"/media/out/clip.mov/", "clip.mov"},
      {"/media/out/clip.mov/.", "clip.mov"},
      {"/media/./out", "out"},
      {"", "output"},
      {"/", "output"},
      {"//", "output"},
      {"/media/..", "output"},
      {"..", "output"},
      {"/media/caf\xc3\xa9.mp4", "caf\xc3\xa9.mp4"},
      {"/media/bad\xff.mp4", "bad\xef\xbf\xbd.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TranscodeArgs rec;
    rec.output_path = c.path;
    EXPECT_EQ(transcode_display_name(rec), c.name);
  }
}

// Exactly one output is shown by name; zero or several are shown as a count.
TEST(DisplayNames, AdvancedTranscodeCountsOutputs) {
  AdvancedTranscodeArgs rec;
  EXPECT_EQ(advanced_display_name(rec), "0 outputs");
  rec.outputs.push_back({"/out/x.mp4", {}});
  EXPECT_EQ(advanced_display_name(rec), "x.mp4");
  // A single output without a usable name still takes the name branch, so it reads "output" and
  // not "1 outputs".
  rec.outputs.front().path = "/";
  EXPECT_EQ(advanced_display_name(rec), "output");
  rec.outputs.push_back({"/out/y.mp4", {}});
  rec.outputs.push_back({"/out/z.mp4", {}});
  EXPECT_EQ(advanced_display_name(rec), "3 outputs");
}

TEST(DisplayNames, TranscriptionInputAndModel) {
  EXPECT_EQ(input_display_name(TranscribeInputPath{"/rec/interview.wav"}), "interview.wav");
  EXPECT_EQ(input_display_name(TranscribeInputPath{"/"}), "/");  // no last component: the whole value
  // An S3 key is shown whole, folders included, where a path is cut to its last component.
  EXPECT_EQ(input_display_name(TranscribeInputS3{"bucket", "shows/2024/ep 1.wav", {}, {}}), "shows/2024/ep 1.wav");

  struct Case {
    const char* path;
    const char* name;
  };
  // The last extension goes first, then a leading "ggml-": "ggml-base.en.bin" becomes
  // "ggml-base.en", then "base.en". A leading dot does not start an extension, so ".hidden" stays.
  // "whisper" stands in only when the path has no file name; "ggml-.bin" has one, so its empty
  // remainder is kept.
  const Case models[] = {
      {"/models/ggml-base.en.bin", "base.en"},
      {"/models/ggml-.bin", ""},
      {"/models/medium.bin", "medium"},
      {"/models/GGML-small.bin", "GGML-small"},
      {"/models/.hidden", ".hidden"},
      {"/models/ggml-tiny", "tiny"},
      {"", "whisper"},
      {"/models/..", "whisper"},
  };
  for (const auto& c : models) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(model_display_name(c.path), c.name);
  }
  // The prefix must match with its hyphen and in lower case, otherwise the text is returned
  // unchanged.
  EXPECT_EQ(strip_ggml_prefix("ggml-"), "");
  EXPECT_EQ(strip_ggml_prefix("ggml"), "ggml");
  EXPECT_EQ(strip_ggml_prefix("Ggml-x"), "Ggml-x");
}

TEST(DisplayNames, CloneAndCopyLabels) {
  S3CloneArgs clone;
  // Zero operations take the plural wording without a number; only a count of exactly one is
  // spelled out.
  EXPECT_EQ(clone_label(clone), "Cloning files");
  clone.ops.push_back(S3CloneServer{});
  EXPECT_EQ(clone_label(clone), "Cloning 1 file");
  // The flag changes just the verb; the count rule stays the same.
  clone.delete_sources = true;
  EXPECT_EQ(clone_label(clone), "Moving 1 file");
  clone.ops.push_back(S3CloneServer{});
  EXPECT_EQ(clone_label(clone), "Moving files");

  S3CopyArgs copy;
  copy.ops.push_back(S3CopyUpload{});
  EXPECT_EQ(copy_label(copy), "Copying 1 file");
  // Uploads and downloads count alike, so a mixed copy is labelled by its total.
  copy.ops.push_back(S3CopyDownload{});
  EXPECT_EQ(copy_label(copy), "Copying files");
}

TEST(PingOutput, TheLastReplyLineDecides) {
  struct Case {
    const char* output;
    std::optional<std::uint64_t> ms;
  };
  // The last line with a readable time wins, and a malformed later line does not erase an earlier
  // value. Fractions round to the nearest millisecond with halves going up: 11.8 gives 12, 12.5
  // gives 13, 12.49999 gives 12 and 0.041 gives 0. The summary lines have no "time" field and
  // leave the result alone. A number too large for 64 bits is held at the maximum.
  const Case cases[] = {
      {"64 bytes from 10.0.0.1: icmp_seq=0 ttl=64 time=10.2 ms\n"
       "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time=11.8 ms\n"
       "round-trip min/avg/max/stddev = 10.2/11.0/11.8/0.8 ms\n",
       12},
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.041 ms\r\n"
       "rtt min/avg/max/mdev = 0.041/0.041/0.041/0.000 ms\r\n",
       0},
      {"reply time<1 ms", 1},
      {"reply time<1ms\nreply time=0.4 ms", 0},
      {"time=12.5 ms", 13},
      {"time=0.5", 1},
      {"time=12.49999", 12},
      {"time=7 ms\ntime=1.2.3 ms", 7},  // two points: that line gives nothing
      {"time=5\ntime=.", 5},
      {"time=x ms", std::nullopt},
      {"Request timeout for icmp_seq 0\nRequest timeout for icmp_seq 1\n", std::nullopt},
      {"", std::nullopt},
      {"time=99999999999999999999999 ms", std::numeric_limits<std::uint64_t>::max()},
      {"ping: cannot resolve nowhere: Unknown host", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_ping_rtt(c.output), c.ms);
  }
}

TEST(CacheLimitText, DigitsWithinSixtyFourBits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // One leading plus is accepted, then digits alone: spaces, signs, points and units all refuse
  // the text. Leading zeros do not mean octal, so "000123" is 123. 18446744073709551615 is the
  // largest 64-bit value; one more gives nothing, unlike the ping parser, which stops at the
  // maximum.
  const Case cases[] = {
      {"500000000", 500000000},
      {"+500000000", 500000000},
      {"0", 0},
      {"000123", 123},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"500 MB", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"1.5", std::nullopt},
      {"++5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cache_limit_text(c.text), c.value);
  }
}

TEST(AppContext, VersionParsesAsSemVer) {
  auto v = SemVer::parse("0.3.15");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->patch, 15u);
  // Pre-release and build parts must survive the trip through parse and to_string unchanged.
  EXPECT_EQ(SemVer::parse("1.0.0-rc.1+build.5")->to_string(), "1.0.0-rc.1+build.5");
  // Besides a wrong number of parts, these cover leading zeros, in the core and in a numeric
  // pre-release part, and an empty part after "-" or "+".
  for (const char* bad : {"0.3", "0.3.15.1", "01.3.15", "0.3.x", "1.0.0-", "1.0.0-01", "1.0.0+", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SemVer::parse(bad).has_value());
  }
}

TEST(AppContext, BuildConstants) {
  EXPECT_STREQ(common::kVersion, "0.3.15");
  // regex_match has to cover the whole string, so this fixes the shape, such as 20240131T235959Z,
  // but not whether the date exists.
  EXPECT_TRUE(std::regex_match(kBuildId, std::regex("[0-9]{8}T[0-9]{6}Z"))) << kBuildId;
}

TEST(AppContext, AccessTableGrantsTheFiveWindowsTheirBuiltins) {
  const auto& commands = granted_builtin_commands();
  EXPECT_EQ(commands.size(), 89u);
  // The set drops repeats, so equal sizes prove that no command is listed twice.
  EXPECT_EQ(std::set<std::string_view>(commands.begin(), commands.end()).size(), commands.size());

  auto table = build_command_access_table();
  ASSERT_TRUE(table.has_value());
  const platform::shell::PageOrigin local{true, ""};
  for (const char* window : {"copy", "diag", "main", "transcribe", "upload"}) {
    SCOPED_TRACE(window);
    // A non-empty result from check means the command is granted; an empty one means it is
    // refused.
    for (const char* allowed : {"event|listen", "event|unlisten", "window|start_dragging", "app|version"}) {
      EXPECT_FALSE(table->check(allowed, window, window, local).empty()) << allowed;
    }
    for (const char* refused : {"window|set_size", "window|close", "window|show", "window|hide", "shell|open"}) {
      EXPECT_TRUE(table->check(refused, window, window, local).empty()) << refused;
    }
    // Same command and window as a granted case above: only the origin differs, and a remote page
    // gets nothing.
    EXPECT_TRUE(table->check("event|listen", window, window, {false, "https://tolvo.example/"}).empty());
  }
  // Window labels are matched with their case, and a label outside the five has no grants.
  EXPECT_TRUE(table->check("event|listen", "Upload", "Upload", local).empty());
  EXPECT_TRUE(table->check("event|listen", "settings", "settings", local).empty());
  // With no deny entries, the refusals above come from the absence of a grant.
  EXPECT_TRUE(table->denied().empty());
}

TEST(AppContext, ContextCarriesTheDeclaredWindowAndIdentity) {
  // The empty deleter is needed because helper_pages() returns a reference this pointer does not
  // own; the default one would delete it.
  auto context = build_app_context(
      std::shared_ptr<const platform::shell::PageSource>(&helper_pages(), [](const platform::shell::PageSource*) {}));
  ASSERT_TRUE(context.has_value()) << context.error().message;
  const auto shell = to_shell_context(*context);
  EXPECT_EQ(shell.identity.name, "tolvo-helper");
  EXPECT_EQ(shell.identity.version, "0.3.15");
  EXPECT_EQ(shell.identity.identifier, "com.tolvo.helper");
  ASSERT_EQ(shell.windows.size(), 1u);
  const auto& main = shell.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Tolvo");
  EXPECT_EQ(main.width, 520);
  EXPECT_EQ(main.height, 580);
  // The main window is declared hidden, which lets a job window open without it appearing.
  EXPECT_FALSE(main.visible);
  EXPECT_FALSE(main.resizable);
  EXPECT_TRUE(main.decorations);
  EXPECT_EQ(shell.page_scripts.size(), 1u);
}

TEST(AppContext, PageTableHoldsEachPageOfTheUiFolder) {
  // Whatever pages exist are embedded compressed and come back decoded.
  const auto& pages = helper_pages();
  // No page is named here, so adding one to the folder needs no change to this loop.
  for (const auto& entry : pages.entries()) {
    SCOPED_TRACE(std::string(entry.key));
    auto text = pages.get(entry.key);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_NE(text->find("<html"), std::string::npos);
    EXPECT_LT(entry.brotli.size(), text->size());
  }
  EXPECT_FALSE(pages.get("/style.css").has_value());
}

TEST(AppContext, IconsAreTheSameBlueSquare) {
  const auto png = app_icon_png();
  EXPECT_EQ(png.size(), 666u);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
  // Closing tells the loader that the data is complete; a truncated image fails here.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(decoded, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(decoded), 256);
  ASSERT_EQ(gdk_pixbuf_get_height(decoded), 256);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(decoded));
  const auto raw = default_window_icon();
  // 256 x 256 pixels at 4 bytes each make 262144 bytes.
  ASSERT_EQ(raw.pixels.size(), 262144u);
  const guchar* px = gdk_pixbuf_read_pixels(decoded);
  const int stride = gdk_pixbuf_get_rowstride(decoded);
  bool same = true;
  for (int y = 0; y < 256; ++y) {
    // Rows are compared one at a time because the decoder may pad each to its stride, while the
    // raw icon packs them at 256 x 4 = 1024 bytes. Row 2 therefore starts at 2 * stride on one
    // side and at 2048 on the other.
    same = same && std::equal(px + y * stride, px + y * stride + 1024, raw.pixels.data() + y * 1024);
  }
  EXPECT_TRUE(same);
  // The bytes run red, green, blue, alpha: an opaque #2c7be5.
  EXPECT_EQ(raw.pixels[0], 0x2c);
  EXPECT_EQ(raw.pixels[1], 0x7b);
  EXPECT_EQ(raw.pixels[2], 0xe5);
  EXPECT_EQ(raw.pixels[3], 0xff);
  // The loader owns the decoded pixbuf, so it is released only after the last read through px.
  g_object_unref(loader);
}

}  // namespace
}  // namespace tolvo::helper::app
