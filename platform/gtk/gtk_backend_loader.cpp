#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/gtk/gtk_backend.h"

namespace tolvo::platform::gtk {
namespace {

namespace fs = std::filesystem;

// The displays the environment names, as "DISPLAY=:1"; empty when none.
std::string displays_named() {
  std::string named;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    named += std::string(named.empty() ? "" : ", ") + name + "=" + value;
  }
  return named;
}

// Beside the program as it ships (Contents/Frameworks of the bundle), then
// where the build put it, for the test programs that run from the build tree.
std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back(exe.parent_path().parent_path() / "Frameworks" / TOLVO_GTK_BACKEND_NAME);
  out.emplace_back(TOLVO_GTK_BACKEND_BUILD_PATH);
  return out;
}

struct Loaded {
  const Backend* backend = nullptr;
  std::string why;
};

Loaded load() {
  Loaded loaded;
  const std::string named = displays_named();
  if (named.empty()) return loaded;
  void* module = nullptr;
  std::string errors;
  for (const fs::path& candidate : module_candidates()) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    // Never closed: the toolkit keeps state and threads for the process.
    module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
    if (const char* e = dlerror()) errors += std::string(errors.empty() ? "" : "; ") + e;
  }
  if (module == nullptr) {
    loaded.why = "the window backend " + std::string(TOLVO_GTK_BACKEND_NAME) + " could not be loaded" +
                 (errors.empty() ? std::string(": not found") : ": " + errors);
    return loaded;
  }
  auto* open = reinterpret_cast<decltype(&tolvo_gtk_backend_open)>(dlsym(module, "tolvo_gtk_backend_open"));
  if (open == nullptr) {
    loaded.why = "the window backend " + std::string(TOLVO_GTK_BACKEND_NAME) + " has no entry point";
    return loaded;
  }
  loaded.backend = open();
  // A display that is named but cannot be opened would otherwise leave the
  // person who started the job with no window and no word why.
  if (loaded.backend == nullptr) loaded.why = "the display (" + named + ") could not be opened";
  return loaded;
}

}  // namespace

const Backend* display_backend(std::string* why) {
  static const Loaded loaded = load();
  if (why != nullptr) *why = loaded.why;
  return loaded.backend;
}

std::unique_ptr<dialogs::Dialogs> make_dialogs() {
  if (const char* script = std::getenv("TOLVO_DIALOG_SCRIPT"); script != nullptr && *script != '\0') {
    return dialogs::make_scripted_dialogs(script);
  }
  if (const Backend* backend = display_backend()) return backend->make_dialogs();
  return dialogs::make_unavailable_dialogs();
}

}  // namespace tolvo::platform::gtk
