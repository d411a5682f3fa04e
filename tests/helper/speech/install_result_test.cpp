// The install results and done documents of the whisper installs.
#include <gtest/gtest.h>

#include "helper/src/speech/install_result.h"

namespace tolvo::helper::speech {
namespace {

using common::Json;

// Runs two tables, one of byte counts turned into text and one of raw install results turned into
// the document that announces the end of an install. The second leans on the first, since a
// model's message carries its size in the same wording. Rows run under a SCOPED_TRACE with EXPECT
// checks, so one failing row doesn't hide the rest.
TEST(InstallResult, HumanizedSizes) {
  // The unit is chosen before the number is rounded: 1'048'575 is one byte short of a megabyte, so
  // it stays in KB and rounds up to "1024 KB". GB is the last unit, so UINT64_MAX comes out as
  // 2^34 GB.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1 KB"},           {1'000'000, "977 KB"},
      {5'000'000, "4.8 MB"}, {1'500'000'000, "1.40 GB"}, {1'048'575, "1024 KB"}, {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(humanize_bytes(c.bytes), c.text);
  }
}

TEST(InstallResult, DoneDocuments) {
  const Json paths = paths_json("/b/whisper-cli", "/b/ggml-metal.metallib");
  EXPECT_EQ(paths, (Json{{"metal_shaders", "/b/ggml-metal.metallib"}, {"whisper_cli", "/b/whisper-cli"}}));
  const struct {
    const char* name;
    InstallKind kind;
    Json result;
    // A success without a status gets "done". A failure takes its message from the result, else
    // its error_code, else "install failed". An "ok" of "yes" is not the boolean true, so that row
    // counts as a failure.
    Json expected_without_details;
  } cases[] = {
      {"tools installed", InstallKind::kTools, Json{{"ok", true}, {"paths", paths}, {"status", "installed"}},
       Json{{"message", "Whisper tools installed"}, {"ok", true}, {"status", "installed"}}},
      {"tools already there", InstallKind::kTools,
       Json{{"ok", true}, {"paths", paths}, {"status", "already_installed"}},
       Json{{"message", "Whisper tools installed"}, {"ok", true}, {"status", "already_installed"}}},
      {"model with size", InstallKind::kModel,
       Json{{"bytes", 5'000'000}, {"model", "base"}, {"ok", true}, {"path", "/m/b.bin"}, {"status", "installed"}},
       Json{{"message", "Model base installed (4.8 MB)"}, {"ok", true}, {"status", "installed"}}},
      {"model without size", InstallKind::kModel, Json{{"ok", true}},
       Json{{"message", "Model base installed"}, {"ok", true}, {"status", "done"}}},
      {"failure", InstallKind::kModel, whisper::err("download_failed", "model base: no parent dir"),
       Json{{"message", "model base: no parent dir"}, {"ok", false}, {"status", "error"}}},
      {"failure without message", InstallKind::kTools, Json{{"error_code", "create_dir_failed"}, {"ok", false}},
       Json{{"message", "create_dir_failed"}, {"ok", false}, {"status", "error"}}},
      {"nothing usable", InstallKind::kTools, Json{{"ok", "yes"}},
       Json{{"message", "install failed"}, {"ok", false}, {"status", "error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json doc = install_done_document(c.kind, "base", c.result, "/r/done.json");
    // The details must be the result unchanged, even a malformed one. They are checked here and
    // then erased, so the rows spell out only what is derived.
    EXPECT_EQ(doc["details"], c.result);
    EXPECT_EQ(doc["result_path"], "/r/done.json");
    doc.erase("details");
    doc.erase("result_path");
    EXPECT_EQ(doc, c.expected_without_details);
  }
}

}  // namespace
}  // namespace tolvo::helper::speech
