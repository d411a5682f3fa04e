// The helper's built-in application context: identity and version, the one
// declared window "main" (the preferences), the access table of the shell's
// built-in commands, the embedded pages and the icons. Built once per window
// run, before the window application starts, and read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/shell/access_table.h"
#include "platform/shell/page_source.h"
#include "platform/shell/shell_context.h"

namespace tolvo::helper::app {

// Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  [[nodiscard]] static common::Result<SemVer> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
};

struct AppConfiguration {
  std::string product_name;
  std::string identifier;
  std::vector<platform::shell::WindowSpec> windows;  // declared, created at start-up
  bool global_script_object = true;                  // the page object in every page
  std::string page_folder;                           // where the pages came from at build time
};

struct AppContext {
  AppConfiguration configuration;
  PackageIdentity package;
  std::vector<std::uint8_t> app_icon_png;
  platform::shell::RgbaImage default_window_icon;
  platform::shell::AccessTable access;
  std::shared_ptr<const platform::shell::PageSource> pages;
  std::vector<std::string> page_scripts;
};

// The windows that the one capability covers, and the built-in commands it
// grants them ("module|command"), in the table's order.
[[nodiscard]] const std::vector<std::string_view>& capability_windows();
[[nodiscard]] const std::vector<std::string_view>& granted_builtin_commands();

// The resolved access table: one local allow entry per granted command,
// matching the capability's windows; nothing denied, no scopes.
[[nodiscard]] common::Result<platform::shell::AccessTable> build_command_access_table();

// The declared preferences window.
[[nodiscard]] platform::shell::WindowSpec main_window_declaration();

// Builds the context from constants and the given page table (held, not
// copied). Fails only on a constant that does not parse, which is fatal.
[[nodiscard]] common::Result<AppContext> build_app_context(std::shared_ptr<const platform::shell::PageSource> pages);

// What the shell runs with.
[[nodiscard]] platform::shell::ShellContext to_shell_context(const AppContext& context);

// The helper's own pages, built into the program.
[[nodiscard]] const platform::shell::EmbeddedPages& helper_pages();

}  // namespace tolvo::helper::app
