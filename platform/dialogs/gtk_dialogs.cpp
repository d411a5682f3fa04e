/*
 * Shows a file panel and a Yes/No question through GTK, which is initialised on first use. The
 * panel runs on the calling thread, while the question goes to a thread chosen by who owns the
 * default main context. If another thread owns it, the question travels there in a heap-allocated
 * Call and the answer comes back through a future.
 */
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "platform/dialogs/dialogs.h"

namespace tolvo::platform::dialogs {
namespace {

struct GFree {
  void operator()(gchar* p) const noexcept { g_free(p); }
};

bool ensure_gtk() {
  // The static runs the check once, even if several threads arrive together, and a failure is
  // remembered.
  static const bool ok = gtk_init_check(nullptr, nullptr) != FALSE;
  return ok;
}

bool run_yes_no(const std::string& title, const std::string& message) {
  // The "%s" keeps a percent sign in the message from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_YES_NO, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Closing the window without choosing gives a different response, which counts as No.
  return response == GTK_RESPONSE_YES;
}

class GtkDialogs final : public Dialogs {
 public:
  std::optional<std::string> pick_file(const std::string& title) override {
    if (!ensure_gtk()) return std::nullopt;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    std::optional<std::string> picked;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      // The returned name belongs to the caller and needs g_free; it is null when the choice has
      // no local path.
      std::unique_ptr<gchar, GFree> name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)));
      if (name) picked = name.get();
    }
    // The events left over from closing the panel are handled next, as no main loop may be running
    // to do it.
    g_object_unref(chooser);
    while (gtk_events_pending()) gtk_main_iteration();
    return picked;
  }

  bool ask_yes_no(const std::string& title, const std::string& message) override {
    if (!ensure_gtk()) return false;
    GMainContext* ctx = g_main_context_default();
    if (g_main_context_is_owner(ctx)) return run_yes_no(title, message);
    // Acquiring succeeds only while no other thread owns the context.
    if (g_main_context_acquire(ctx)) {
      // Nobody runs the loop: show it here.
      const bool answer = run_yes_no(title, message);
      g_main_context_release(ctx);
      return answer;
    }
    // The main thread runs the loop: show it there and wait for the answer.
    struct Call {
      std::string title, message;
      std::promise<bool> answer;
    };
    auto* call = new Call{title, message, {}};
    // Taken before the hand-over, because the loop's thread may answer and delete the Call before
    // the invoke returns.
    std::future<bool> answer = call->answer.get_future();
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->answer.set_value(run_yes_no(c->title, c->message));
          // Removing the source makes this run once; setting the promise a second time would
          // throw.
          return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    return answer.get();
  }
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs() { return std::make_unique<GtkDialogs>(); }

}  // namespace tolvo::platform::dialogs
