// Entry of the windowed backend module (see gtk_backend.h).
#include "platform/gtk/gtk_backend.h"
#include "platform/shell/webkit_shell.h"

namespace {

using namespace tolvo::platform;

// Gives the shell's constructor the plain function signature the table needs, with default
// options.
std::unique_ptr<shell::ShellBase> make_shell(shell::ShellContext context, shell::CommandHandler handler) {
  return std::make_unique<shell::WebKitShell>(std::move(context), std::move(handler), shell::WebKitShell::Options{});
}

// Static storage keeps the returned pointer valid while the module stays loaded.
constexpr gtk::Backend kBackend{&make_shell, &dialogs::make_gtk_dialogs};

}  // namespace

extern "C" __attribute__((visibility("default"))) const gtk::Backend* tolvo_gtk_backend_open() {
  try {
    return shell::WebKitShell::display_available() ? &kBackend : nullptr;
  } catch (...) {
    // An exception must not cross the C entry point, so it counts as no display.
    return nullptr;
  }
}
