// Everything the shell needs from the program before its first window exists.
// Built once at start-up and read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/shell/access_table.h"
#include "platform/shell/page_source.h"
#include "platform/shell/shell.h"

namespace tolvo::platform::shell {

struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

// Raw pixels, 4 bytes each (red, green, blue, alpha), rows top to bottom.
struct RgbaImage {
  std::span<const std::uint8_t> pixels;
  int width = 0;
  int height = 0;
};

struct ShellContext {
  AppIdentity identity;
  // Declared windows: created when the shell sets up, before the start-up
  // hook runs; a declaration with visible=false stays hidden until shown.
  std::vector<WindowSpec> windows;
  std::shared_ptr<const PageSource> pages;
  AccessTable access;
  std::vector<std::uint8_t> app_icon_png;
  RgbaImage default_window_icon;
  // Added to every page of ours before any page script runs.
  std::vector<std::string> page_scripts;
};

// The process's clock and exit, as seams: the real application sleeps and
// ends the process; tests record and return.
struct ProcessSeams {
  std::function<void(std::chrono::milliseconds)> sleep;  // default: sleeps
  std::function<void(int)> exit;                         // default: flush and _exit
};

// The script that defines the page object `window.__TOLVO__` (invoke, listen)
// and the drag regions; the shell talks to it through its message channel.
[[nodiscard]] const std::string& page_bridge_script();

// Name of the page-to-shell message channel the bridge script posts to.
inline constexpr const char* kBridgeChannel = "tolvo";

}  // namespace tolvo::platform::shell
