// What a person sees of a new window before its page has painted: the screen
// is read back on every turn of the shell's loop, from the moment the window
// is built until the page's own sign of having painted shows on the screen.
// The loop turns as fast as the machine allows; the verdict is drawn from
// what was seen, never from how long it took. Main thread, display required.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/webkit_shell.h"

namespace tolvo::platform::shell::testing {

// The colour of one pixel of the screen as "#rrggbb"; empty when it cannot be read.
inline std::string screen_colour(int x, int y) {
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (shot == nullptr) return {};
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
  g_object_unref(shot);
  return text;
}

// Whether a colour ("#rrggbb") is the blue of the product's logo, drawn by
// every job page: its sign of having painted.
inline bool logo_blue(std::string_view colour) {
  if (colour.size() != 7 || colour[0] != '#') return false;
  const auto channel = [&](std::size_t at) { return std::stoi(std::string(colour.substr(at, 2)), nullptr, 16); };
  return channel(1) < 0x60 && channel(5) > 0xb0;
}

// The top-left corner of a window of this outer size as the shell places
// it: centred on the first monitor's work area.
inline GdkPoint centred_origin(int outer_width, int outer_height) {
  GdkRectangle area{0, 0, 0, 0};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  return {area.x + (area.width - outer_width) / 2, area.y + (area.height - outer_height) / 2};
}

struct FirstFrames {
  bool painted = false;              // the sign showed before the time-out
  std::vector<std::string> colours;  // seen at the probe, in order, repeats merged
};

// Reads the window's point (x, y) (inside the window, from its top-left
// corner) until `painted_sign` (given the window's position) holds. The bare
// screen (black under Xvfb) seen before the window first shows is left out.
inline FirstFrames watch_first_frames(WebKitShell& shell, std::string_view label, int x, int y,
                                      const std::function<bool(int, int)>& painted_sign,
                                      std::chrono::milliseconds timeout) {
  FirstFrames seen;
  seen.painted = shell.run_until(
      [&] {
        const auto g = shell.geometry(label);
        if (!g) return false;
        const std::string colour = screen_colour(g->x + x, g->y + y);
        const bool bare = seen.colours.empty() && colour == "#000000";
        if (!bare && (seen.colours.empty() || seen.colours.back() != colour)) seen.colours.push_back(colour);
        return painted_sign(g->x, g->y);
      },
      timeout);
  // One more look once painted: the probe shows the finished page there too.
  if (const auto g = shell.geometry(label); g && seen.painted) {
    const std::string colour = screen_colour(g->x + x, g->y + y);
    if (seen.colours.empty() || seen.colours.back() != colour) seen.colours.push_back(colour);
  }
  return seen;
}

}  // namespace tolvo::platform::shell::testing
