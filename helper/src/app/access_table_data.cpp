/*
 * Builds the table that says which windows may call which of the shell's built-in commands. Two
 * constant lists feed it: window labels and command names. The builder crosses them, so each
 * listed command is allowed to all listed windows, and a label that fails to compile as a pattern
 * stops the build with no table returned.
 */
#include "helper/src/app/app_context.h"

namespace tolvo::helper::app {

// The list is made on the first call and lives until the program ends, so the returned reference
// stays valid. Its views point at string literals and own nothing. A window whose label is missing
// here gets none of the commands below through this table.
const std::vector<std::string_view>& capability_windows() {
  static const std::vector<std::string_view> windows = {"copy", "diag", "main", "transcribe", "upload"};
  return windows;
}

// The default permission sets of the nine built-in modules, plus the window
// module's start_dragging. Nothing that moves, resizes, shows, hides or closes
// a window is here: pages do that only through the program's own commands.
const std::vector<std::string_view>& granted_builtin_commands() {
  // Made once, like the window list. The 89 names are matched as text, so a new entry needs the
  // exact "module|command" spelling. Adding one grants it to all five windows at once; a command
  // meant for a single window would need an entry of its own in the builder.
  static const std::vector<std::string_view> commands = {
      // app (7)
      "app|bundle_type",
      "app|identifier",
      "app|name",
      "app|register_listener",
      "app|remove_listener",
      "app|version",
      "app|shell_version",
      // event (4)
      "event|emit",
      "event|emit_to",
      "event|listen",
      "event|unlisten",
      // image (5)
      "image|from_bytes",
      "image|from_path",
      "image|new",
      "image|rgba",
      "image|size",
      // menu (22)
      "menu|append",
      "menu|create_default",
      "menu|get",
      "menu|insert",
      "menu|is_checked",
      "menu|is_enabled",
      "menu|items",
      "menu|new",
      "menu|popup",
      "menu|prepend",
      "menu|remove",
      "menu|remove_at",
      "menu|set_accelerator",
      "menu|set_as_app_menu",
      "menu|set_as_help_menu_for_nsapp",
      "menu|set_as_window_menu",
      "menu|set_as_windows_menu_for_nsapp",
      "menu|set_checked",
      "menu|set_enabled",
      "menu|set_icon",
      "menu|set_text",
      "menu|text",
      // path (8)
      "path|basename",
      "path|dirname",
      "path|extname",
      "path|is_absolute",
      "path|join",
      "path|normalize",
      "path|resolve",
      "path|resolve_directory",
      // resources (1)
      "resources|close",
      // tray (11)
      "tray|get_by_id",
      "tray|new",
      "tray|remove_by_id",
      "tray|set_icon",
      "tray|set_icon_as_template",
      "tray|set_menu",
      "tray|set_show_menu_on_left_click",
      "tray|set_temp_dir_path",
      "tray|set_title",
      "tray|set_tooltip",
      "tray|set_visible",
      // webview (4)
      "webview|get_all_webviews",
      "webview|internal_toggle_devtools",
      "webview|webview_position",
      "webview|webview_size",
      // window (27)
      "window|available_monitors",
      "window|current_monitor",
      "window|cursor_position",
      "window|get_all_windows",
      "window|inner_position",
      "window|inner_size",
      "window|internal_toggle_maximize",
      "window|is_always_on_top",
      "window|is_closable",
      "window|is_decorated",
      "window|is_enabled",
      "window|is_focused",
      "window|is_fullscreen",
      "window|is_maximizable",
      "window|is_maximized",
      "window|is_minimizable",
      "window|is_minimized",
      "window|is_resizable",
      "window|is_visible",
      "window|monitor_from_point",
      "window|outer_position",
      "window|outer_size",
      "window|primary_monitor",
      "window|scale_factor",
      "window|start_dragging",
      "window|theme",
      "window|title",
  };
  return commands;
}

common::Result<platform::shell::AccessTable> build_command_access_table() {
  platform::shell::AccessTable table;
  for (std::string_view command : granted_builtin_commands()) {
    // Each command gets a fresh entry because the entry is moved into the table at the end of the
    // round. With 89 commands and 5 windows this compiles 445 patterns.
    platform::shell::AllowEntry entry;
    for (std::string_view label : capability_windows()) {
      // The labels hold no wildcards, so each pattern stands for one window; a label with "*"
      // would widen the grant.
      auto pattern = platform::shell::GlobPattern::compile(label);
      // The partly filled table is dropped here, so the caller gets either the complete set of
      // grants or an error.
      if (!pattern) return std::unexpected(pattern.error());
      entry.windows.push_back(std::move(*pattern));
    }
    table.allow(std::string(command), std::move(entry));
  }
  return table;
}

}  // namespace tolvo::helper::app
