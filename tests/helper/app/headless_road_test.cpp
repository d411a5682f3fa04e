// The built helper without a display, as the plug-in starts it: the windowed
// backend (WebKitGTK, GTK) is never loaded, a job still runs to its result
// file and exit code, and a display that cannot be opened leaves the job to
// run the same way. The dynamic loader's own account (LD_DEBUG=files) says
// which libraries the process mapped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/child_process.h"
#include "common/json.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace tolvo::helper::app {
namespace {

using common::Json;

// The helper's environment without any display, plus `extra`.
std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=") || entry.starts_with("LD_DEBUG")) {
      continue;
    }
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  env.emplace_back("LD_DEBUG=files");
  return env;
}

common::CapturedRun run_helper(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
  common::ProcessSpec spec;
  spec.argv = {TOLVO_HELPER_EXE};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = environment(extra_env);
  auto run = common::run_and_capture(spec, {.timeout = test_support::kWaitGuard});
  EXPECT_TRUE(run.has_value());
  return run ? *run : common::CapturedRun{};
}

// The loader notes "file=<name or path> [0];  needed by" (or "dynamically
// loaded by") for every library it maps.
bool mapped(const common::CapturedRun& run, const std::string& library) {
  for (std::size_t at = run.err.find("file="); at != std::string::npos; at = run.err.find("file=", at + 1)) {
    const std::size_t end = std::min(run.err.find('\n', at), run.err.size());
    const std::string_view line(run.err.data() + at, end - at);
    if (line.find(library) != std::string_view::npos) return true;
  }
  return false;
}

TEST(HeadlessRoad, NoWindowLibrariesAreMappedWithoutADisplay) {
  const auto version = run_helper({"--print-version"}, {});
  EXPECT_TRUE(version.status.success());
  EXPECT_FALSE(mapped(version, "libgtk-3"));
  EXPECT_FALSE(mapped(version, "libwebkit2gtk"));
}

TEST(HeadlessRoad, AJobRunsToItsResultWithoutADisplayOrWithOneThatCannotBeOpened) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool backend_tried;
  };
  const Case cases[] = {
      {"no display", {}, false},
      {"a display nobody serves", {"DISPLAY=:7391"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const auto result = dir / "result.json";
    // A port nothing listens on: the job fails at once and says so.
    const Json record{{"url", "http://127.0.0.1:9/object"},
                      {"headers", Json::object()},
                      {"destination_path", (dir / "out.bin").string()},
                      {"filename", "out.bin"},
                      {"expected_size", 0},
                      {"result_path", result.string()}};
    auto args = dir.write("args.json", common::dump_compact(record));
    ASSERT_TRUE(args.has_value());
    std::vector<std::string> env = c.env;
    env.push_back("TMPDIR=" + dir.path().string());
    env.push_back("HOME=" + dir.path().string());
    const auto run = run_helper({"--s3-download", args->string()}, env);
    EXPECT_TRUE(run.status.success());
    if (!c.backend_tried) {
      EXPECT_FALSE(mapped(run, "libwebkit2gtk"));
    }
    EXPECT_EQ(mapped(run, "libtolvo_gtk_backend"), c.backend_tried);
    auto text = common::read_file(result);
    ASSERT_TRUE(text.has_value());
    const auto doc = common::parse_json(*text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->value("ok", true), false);
    EXPECT_EQ(doc->value("message", "").rfind("HTTP request failed: ", 0), 0u) << *text;
  }
}

}  // namespace
}  // namespace tolvo::helper::app
