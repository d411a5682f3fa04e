// The windowed backend (WebKitGTK windows and GTK dialogs) lives in a module
// of its own that is loaded only when a display can be opened: a job without
// a display neither maps the toolkit's libraries nor pays their start-up.
//
// Thread: call from the main thread. The module, once loaded, stays loaded
// for the life of the process (toolkit state cannot be unloaded safely).
#pragma once

#include <memory>
#include <string>

#include "platform/dialogs/dialogs.h"
#include "platform/shell/shell_base.h"
#include "platform/shell/shell_context.h"

namespace tolvo::platform::gtk {

// What the module hands out.
struct Backend {
  // A shell with real windows; construct, run and destroy it on this thread.
  std::unique_ptr<shell::ShellBase> (*make_shell)(shell::ShellContext context, shell::CommandHandler handler);
  std::unique_ptr<dialogs::Dialogs> (*make_dialogs)();
};

// The backend when a display is there and can be opened; null otherwise,
// with the reason in `why` when a display is named but cannot be used (it
// cannot be opened, or the module cannot be loaded): worth telling the
// person who expected a window. Empty `why`: no display is named at all.
[[nodiscard]] const Backend* display_backend(std::string* why = nullptr);

// The dialogs of this run: scripted when TOLVO_DIALOG_SCRIPT names a file of
// answers (tests stand in for the person that way), the GTK ones with a
// display, and without one a panel that picks nothing and a question
// answered No (what the GTK ones do when they cannot be shown).
[[nodiscard]] std::unique_ptr<dialogs::Dialogs> make_dialogs();

}  // namespace tolvo::platform::gtk

// The module's one export: the backend, or null when GTK cannot open the
// display.
extern "C" const tolvo::platform::gtk::Backend* tolvo_gtk_backend_open();
