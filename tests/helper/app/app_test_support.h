// Shared by the helper's window-side tests: an independent property-list
// reader (Python's plistlib in a child process) and stand-in programs written
// as scripts, beside tests/support's private folders, scoped environment
// variables and whole-file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/json.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_files.h"
#include "tests/support/waiting.h"

namespace tolvo::helper::app::testing {

using TempDir = test_support::TempDir;
using ScopedEnv = test_support::ScopedEnv;
using test_support::read_text;
using test_support::write_text;

// An executable script (stand-in program).
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_text(path, body);
  chmod(path.c_str(), 0755);
}

[[nodiscard]] inline common::Result<std::string> run_python(const std::string& code, const std::vector<std::string>& args) {
  common::ProcessSpec spec;
  spec.argv = {"python3", "-c", code};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto run = common::run_and_capture(spec, {.timeout = test_support::kWaitGuard});
  if (!run) return std::unexpected(run.error());
  if (!run->status.success()) return common::fail(common::Code::kInternal, "python failed: " + run->err);
  return run->out;
}

// The top dictionary of a property-list file as read by plistlib: a JSON list
// of [key, type name, value] in the file's order; null when unreadable.
inline common::Json plistlib_read(const std::filesystem::path& path) {
  static const char* code = R"PY(
import json, plistlib, sys
try:
    with open(sys.argv[1], 'rb') as f:
        d = plistlib.load(f, dict_type=dict)
except Exception:
    print('null'); sys.exit(0)
print(json.dumps([[k, type(v).__name__, v if isinstance(v, (str, bool, int, float)) else repr(v)] for k, v in d.items()]))
)PY";
  auto out = run_python(code, {path.string()});
  if (!out) return common::Json();
  auto parsed = common::parse_json(*out);
  return parsed ? *parsed : common::Json();
}

// Writes a property list with plistlib; `fmt` is "xml" or "binary", the items
// a Python literal of (key, value) pairs kept in order.
inline bool plistlib_write(const std::filesystem::path& path, const std::string& fmt, const std::string& items) {
  const std::string code =
      "import plistlib, sys\n"
      "items = " +
      items +
      "\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "    plistlib.dump(dict(items), f, fmt=plistlib.FMT_" +
      (fmt == "binary" ? "BINARY" : "XML") + ", sort_keys=False)\n";
  return run_python(code, {path.string()}).has_value();
}

}  // namespace tolvo::helper::app::testing
