// Native dialogs: a file-open panel and a Yes/No question.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tolvo::platform::dialogs {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // One file, no filters, no starting folder; nullopt when cancelled.
  // Main thread only (before the window application runs).
  virtual std::optional<std::string> pick_file(const std::string& title) = 0;
  // Yes/No message dialog; No when it cannot be shown. Callable from any
  // thread: while the window application runs it is shown on the main thread
  // and the caller blocks until answered.
  virtual bool ask_yes_no(const std::string& title, const std::string& message) = 0;
};

// The GTK backend (inside the windowed backend module; the program picks its
// dialogs with platform::gtk::make_dialogs).
std::unique_ptr<Dialogs> make_gtk_dialogs();

// Without a display: the panel picks nothing and the question is answered No,
// as the GTK ones do when they cannot be shown.
std::unique_ptr<Dialogs> make_unavailable_dialogs();

// Answers from a file, one per line, consumed in order: "pick <path>",
// "pick-cancel", "yes", "no". Each question is appended to "<file>.log".
std::unique_ptr<Dialogs> make_scripted_dialogs(const std::string& script_path);

}  // namespace tolvo::platform::dialogs
