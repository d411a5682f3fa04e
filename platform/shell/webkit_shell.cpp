/*
 * Runs the shell on GTK and WebKitGTK, with one toplevel and one web view per window. Pages load
 * through a custom URI scheme, call in through a script message channel that answers with a JSON
 * envelope, and receive events as asynchronous JavaScript calls. GLib enters through the static
 * callbacks of Impl, which get raw pointers: signal handlers are disconnected before their Window
 * is freed, and pending wakes and deliveries check a weak token first. GTK must be initialised
 * before a shell is built, which display_available does. Apart from wake_main_thread, the methods
 * belong to the main thread.
 */
#include "platform/shell/webkit_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <utility>

namespace tolvo::platform::shell {

using common::Code;
using common::Json;

namespace {

// About one frame at 60 frames per second (1000 / 60 is 16.7).
constexpr guint kProgressFrameMs = 16;

// RAII for GLib-owned values.
struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};
// Takes over one reference that the caller owns. A borrowed pointer, such as the pixbuf a loader
// returns, must not go in here, or it is released once too often.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeDeleter {
  void operator()(gpointer p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorFree {
  void operator()(GError* e) const noexcept {
    if (e != nullptr) g_error_free(e);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Body of an async function whose parameter `batch` is supplied by name in deliver_batch, so the
// two must match. A page that has not defined the receiving function returns 0: that batch is
// lost, yet it still counts as delivered.
constexpr const char* kDeliverBody = "return window.__tolvo_deliver__ ? window.__tolvo_deliver__(batch) : 0;";

// Success looks like {"ok":true,"value":5}, failure like {"error":"window main not
// found","ok":false}. The page gets the message of an error but not its code.
std::string reply_envelope(const common::Result<Json>& r) {
  if (r) return common::dump_compact(Json{{"ok", true}, {"value", *r}});
  return common::dump_compact(Json{{"error", r.error().message}, {"ok", false}});
}

// The monitor a window is on, else the primary or first one.
GdkMonitor* monitor_of(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  // A window that is not realised yet has no GdkWindow, so it falls through to the primary
  // monitor. The result is still null when the display has no monitor at all, which callers must
  // check.
  if (GdkWindow* gdk = gtk_widget_get_window(window)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

// Until the page process sends its first frame the view draws nothing, so
// the toolkit's window background (grey) shows, and then the view's default
// white: both take the page's colour instead.
void paint_background(GtkWidget* window, WebKitWebView* view, const GdkRGBA& colour) {
  webkit_web_view_set_background_color(view, &colour);
  GCharPtr text(gdk_rgba_to_string(&colour));
  // A theme may paint an image over the background colour, so the image is switched off as well.
  const std::string css = std::string("window { background-color: ") + text.get() + "; background-image: none; }";
  GObjectPtr<GtkCssProvider> provider(gtk_css_provider_new());
  if (gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr) == FALSE) return;
  // The style context takes its own reference to the provider, so the local one can go at the end
  // of the scope.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

[[nodiscard]] common::Status no_window(std::string_view label) {
  return common::fail(Code::kNotFound, "window " + std::string(label) + " not found");
}

}  // namespace

struct WebKitShell::Impl {
  // Signal handlers hold the address of this object as their user data. It therefore lives behind
  // a unique_ptr, which keeps the address the same when ownership moves into the map, and each
  // handler must be disconnected before the object is freed.
  struct Window {
    Impl* impl = nullptr;
    WindowSpec spec;
    GtkWidget* window = nullptr;  // owned by GTK's toplevel list until destroyed
    // Borrowed: the toplevel that contains the view keeps it alive.
    WebKitWebView* view = nullptr;
    // An own reference, so that the handlers on the manager can still be disconnected while the
    // window is being torn down.
    GObjectPtr<WebKitUserContentManager> content;
    // A pass for one navigation to a foreign address, set by load_foreign_page_for_testing and
    // used up in on_decide_policy.
    bool allow_next_foreign = false;
    // The last press on the page, for a drag the page asks for.
    bool pressed = false;
    guint press_button = 0;
    gint press_x = 0, press_y = 0;
    guint32 press_time = 0;
    int drags = 0;
    std::vector<gulong> content_handlers;
  };

  explicit Impl(WebKitShell* owner) : shell(owner), alive(std::make_shared<bool>(true)) {}

  WebKitShell* shell;
  // The bool itself is not read; what counts is whether the weak pointers to it have expired.
  std::shared_ptr<bool> alive;  // expires with the shell; pending callbacks check it
  GObjectPtr<WebKitWebContext> web_context;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  // Remembered so that a quit() before run() keeps the loop from starting.
  bool quit_requested = false;
  int exit_code = 0;

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---- Page requests -------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
    auto* self = static_cast<Impl*>(data);
    try {
      // The path as it stands in the address: the lookup decodes it itself.
      std::string path;
      // Query and fragment are left out: an address ending in /a.html?x=1 is looked up as /a.html.
      // An address that does not parse is looked up with an empty path.
      if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
        path = g_uri_get_path(uri);
        g_uri_unref(uri);
      }
      auto page = serve_page(*self->shell->context().pages, path);
      if (!page) {
        GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().message.c_str()));
        webkit_uri_scheme_request_finish_error(request, err.get());
        return;
      }
      const gsize size = page->body.size();
      // g_bytes_new copies the body, because WebKit reads the stream after this function has
      // returned and `page` is gone.
      GBytes* bytes = g_bytes_new(page->body.data(), size);
      GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
      g_bytes_unref(bytes);
      GObjectPtr<WebKitURISchemeResponse> response(
          webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
      // The charset is spelled out for HTML so that the encoding does not depend on the page
      // declaring it.
      const std::string type = page->mime_type == "text/html" ? "text/html; charset=utf-8" : page->mime_type;
      webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
      webkit_uri_scheme_request_finish_with_response(request, response.get());
    } catch (...) {
      // An exception must not pass through the C caller, and the request needs an ending of some
      // kind, or the page would go on waiting for it.
      GErrorPtr err(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "page could not be served"));
      webkit_uri_scheme_request_finish_error(request, err.get());
    }
  }

  // ---- Navigation guard ----------------------------------------------------

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) noexcept {
    auto* w = static_cast<Window*>(data);
    // Links that ask for a new window arrive here and are dropped; returning TRUE tells WebKit
    // that the decision has been made.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // responses: the default
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri != nullptr && is_own_page_url(uri)) {
      webkit_policy_decision_use(decision);
    } else if (w->allow_next_foreign && webkit_navigation_action_is_redirect(action) == FALSE) {
      w->allow_next_foreign = false;
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Returning null refuses the new view that a script asks for, for instance with window.open.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept { return nullptr; }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) noexcept {
    return TRUE;  // no menu: it would offer Reload and friends
  }

  // ---- Page calls ----------------------------------------------------------

  static gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) noexcept {
    auto* w = static_cast<Window*>(data);
    std::string envelope;
    try {
      std::string message;
      // A value that is not a string leaves the message empty, and route_page_call then answers
      // that the call is malformed.
      if (jsc_value_is_string(value)) {
        GCharPtr text(jsc_value_to_string(value));
        if (text) message = text.get();
      }
      // The address is read from the view and not from the message, since the page itself writes
      // the message and could claim any origin in it.
      const char* uri = webkit_web_view_get_uri(w->view);
      auto result = w->impl->shell->route_page_call(w->spec.label, uri != nullptr ? uri : "", message);
      if (!result) return TRUE;  // the process is ending; the call stays unanswered
      envelope = reply_envelope(*result);
    } catch (const std::exception& e) {
      envelope = reply_envelope(common::fail(Code::kInternal, e.what()));
    } catch (...) {
      envelope = reply_envelope(common::fail(Code::kInternal, "page call failed"));
    }
    // Failures travel in the same kind of string as results, so the page has one format to parse.
    GObjectPtr<JSCValue> answer(jsc_value_new_string(jsc_value_get_context(value), envelope.c_str()));
    webkit_script_message_reply_return_value(reply, answer.get());
    return TRUE;
  }

  // ---- Events to pages -----------------------------------------------------

  struct Delivery {
    std::weak_ptr<bool> alive;
    Impl* impl;
    std::string label;
  };

  static void on_delivered(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
    GError* raw = nullptr;
    // The call is finished before the check on the shell, so that its result and error are
    // released even when the shell is gone.
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw));
    GErrorPtr err(raw);  // a page that threw or went away: the events are gone with it
    if (d->alive.expired()) return;
    try {
      // Reached after a failed delivery too. Otherwise each failure would keep a slot, and with
      // the default limit of two in flight the page would get no events after the second one.
      d->impl->shell->delivery_finished(d->label);
    } catch (...) {
    }
  }

  struct Wake {
    std::weak_ptr<bool> alive;
    Impl* impl;
  };

  static gboolean on_wake(gpointer data) noexcept {
    auto* wake = static_cast<Wake*>(data);
    if (!wake->alive.expired()) {
      try {
        wake->impl->shell->pump_events();
      } catch (...) {
      }
    }
    // Each wake runs once. The Wake is not deleted here: GLib calls the destroy function given in
    // wake_main_thread when it drops the source.
    return G_SOURCE_REMOVE;
  }

  // ---- Window life ---------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept {
    auto* w = static_cast<Window*>(data);
    // FALSE lets GTK go on to destroy the window, which leads to on_destroy.
    return w->spec.closable ? FALSE : TRUE;  // TRUE keeps the window
  }

  static void on_destroy(GtkWidget*, gpointer data) noexcept {
    auto* w = static_cast<Window*>(data);
    Impl* impl = w->impl;
    // Copied because the erase below frees w, and the label is needed once more after that.
    const std::string label = w->spec.label;
    try {
      for (gulong id : w->content_handlers) g_signal_handler_disconnect(w->content.get(), id);
      g_signal_handlers_disconnect_by_data(w->view, w);
      // Comes before window_removed, which may resume the pump and send events to the remaining
      // pages; deliver_batch must no longer find this window by then.
      impl->windows.erase(label);  // frees w
      impl->shell->window_removed(label);
      // When a quit was requested before, its exit code stands and this 0 is ignored.
      if (impl->windows.empty()) impl->shell->quit(0);
    } catch (...) {
    }
  }

  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) noexcept {
    auto* w = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      w->pressed = true;
      w->press_button = event->button;
      // Root coordinates, because the move drag in start_dragging expects positions on the screen
      // and not within the view.
      w->press_x = static_cast<gint>(event->x_root);
      w->press_y = static_cast<gint>(event->y_root);
      w->press_time = event->time;
    } else if (event->type == GDK_BUTTON_RELEASE) {
      w->pressed = false;
    }
    return FALSE;  // the page gets the event as usual
  }
};

bool WebKitShell::display_available() {
  // The static makes GTK initialise on the first call and keeps the answer for the rest of the
  // process; a display that appears later is not noticed.
  static const bool available = gtk_init_check(nullptr, nullptr) != FALSE;
  return available;
}

WebKitShell::WebKitShell(ShellContext context, CommandHandler handler, Options options)
    : ShellBase(std::move(context), std::move(handler), std::move(options.seams), options.limits),
      impl_(std::make_unique<Impl>(this)) {
  impl_->web_context.reset(webkit_web_context_new());
  // Registered before the first view exists, so that the first page load already finds the scheme.
  // The callback gets Impl as a raw pointer.
  webkit_web_context_register_uri_scheme(impl_->web_context.get(), std::string(kPageScheme).c_str(),
                                         &Impl::on_scheme_request, impl_.get(), nullptr);
  // WebKit then treats our pages as a secure origin, as it does pages loaded over https.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(impl_->web_context.get()), std::string(kPageScheme).c_str());

  // Written with this-> because the parameter of the same name hides the method and has already
  // been moved from.
  const RgbaImage& icon = this->context().default_window_icon;
  // A 32 by 32 icon needs 32 * 32 * 4 = 4096 bytes. The cast makes the product a size_t, where int
  // could overflow for large sizes.
  if (!icon.pixels.empty() && icon.pixels.size() >= static_cast<std::size_t>(icon.width) * icon.height * 4) {
    // The pixbuf refers to the pixels without copying them, so their memory must stay valid for as
    // long as GTK keeps the icon.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                          icon.height, icon.width * 4, nullptr, nullptr));
    gtk_window_set_default_icon(pixbuf.get());
  }
}

WebKitShell::~WebKitShell() {
  // Has to come first: it waits for a wake that is under way on a worker and lets no further one
  // in, after which impl_ can be taken apart.
  detach_events();
  // From here on, wakes and deliveries still pending in the main loop find their token expired and
  // leave impl_ alone.
  impl_->alive.reset();
  // Destroying a window runs on_destroy, which erases it from the map.
  while (!impl_->windows.empty()) {
    auto it = impl_->windows.begin();
    GtkWidget* widget = it->second->window;
    // With the handlers gone, destroying the widget neither calls window_removed nor quits the
    // loop. They must go before the erase, which frees the Window they point to; the widget
    // pointer was saved for the same reason.
    g_signal_handlers_disconnect_by_data(widget, it->second.get());
    g_signal_handlers_disconnect_by_data(it->second->view, it->second.get());
    for (gulong id : it->second->content_handlers) g_signal_handler_disconnect(it->second->content.get(), id);
    impl_->windows.erase(it);
    gtk_widget_destroy(widget);
  }
}

common::Status WebKitShell::create_window(const WindowSpec& spec) {
  // The label and the colour are checked before anything is built, so a refused window leaves
  // nothing behind.
  if (impl_->find(spec.label) != nullptr) {
    return common::fail(Code::kFailedPrecondition, "a window labelled " + spec.label + " already exists");
  }
  std::optional<GdkRGBA> background;
  if (!spec.background.empty()) {
    GdkRGBA parsed;
    if (gdk_rgba_parse(&parsed, spec.background.c_str()) == FALSE) {
      return common::fail(Code::kInvalidArgument,
                          "window " + spec.label + ": background " + spec.background + " is not a colour");
    }
    background = parsed;
  }
  auto w = std::make_unique<Impl::Window>();
  w->impl = impl_.get();
  w->spec = spec;

  w->content.reset(webkit_user_content_manager_new());
  // Used as a match pattern, it limits the page scripts to addresses of our own; a foreign page
  // loaded into the window does not get them.
  const std::string allow = page_url("*");
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  for (const auto& source : context().page_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w->content.get(), script);
    webkit_user_script_unref(script);
  }
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeChannel;
  // Connected before the channel is registered, so that no message can arrive without a listener.
  w->content_handlers.push_back(
      g_signal_connect(w->content.get(), signal.c_str(), G_CALLBACK(&Impl::on_page_call), w.get()));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(w->content.get(), kBridgeChannel,
                                                                              nullptr)) {
    // No widget exists yet: the content manager is all there is to release, and it goes with w.
    return common::fail(Code::kInternal, "window " + spec.label + ": the page channel could not be registered");
  }

  // Our pages are small and mostly still; composited through OpenGL they
  // cost a second of processor time per job on a machine whose OpenGL is
  // software (a compiler run for the shaders), against nothing drawn better.
  // Given at construction: a view switched out of compositing later may
  // never show its page.
  GObjectPtr<WebKitSettings> settings(WEBKIT_SETTINGS(g_object_new(
      WEBKIT_TYPE_SETTINGS, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr)));
  // Every page of the program is our own and trusted alike, so all windows
  // share one page process: a second one would cost its start-up, while the
  // job runs, and as much memory again.
  WebKitWebView* related = impl_->windows.empty() ? nullptr : impl_->windows.begin()->second->view;
  // A related view takes its web context from the view it is related to, so the context is named
  // for the first window alone.
  w->view = related != nullptr
                ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings.get(),
                                               "user-content-manager", w->content.get(), nullptr))
                : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context.get(),
                                               "settings", settings.get(), "user-content-manager", w->content.get(),
                                               nullptr));
  // The guard is in place before the load below, so the first navigation goes through it as well.
  // The raw pointer stays valid when w moves into the map, as only the ownership changes hands.
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(&Impl::on_create), w.get());
  g_signal_connect(w->view, "context-menu", G_CALLBACK(&Impl::on_context_menu), w.get());
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button), w.get());
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(&Impl::on_button), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->window);
  if (background) paint_background(w->window, w->view, *background);
  gtk_window_set_title(win, spec.title.c_str());
  gtk_window_set_resizable(win, spec.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(win, spec.decorations ? TRUE : FALSE);
  // Merely asks the window manager to leave out the close button; on_delete is what refuses a
  // close request.
  gtk_window_set_deletable(win, spec.closable ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar ? TRUE : FALSE);
  // Covers the whole life of the window: with focused=false the window manager is told not to give
  // it keyboard focus at all.
  gtk_window_set_accept_focus(win, spec.focused ? TRUE : FALSE);
  // GTK sizes a fixed-size window from its child: the page gets exactly this.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), static_cast<gint>(spec.width), static_cast<gint>(spec.height));
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), w.get());

  // This only starts the load. The page's calls come in through the main loop, after the window
  // has been entered in both tables below.
  webkit_web_view_load_uri(w->view, page_url(spec.page).c_str());
  Impl::Window* raw = w.get();
  impl_->windows.emplace(spec.label, std::move(w));
  window_added(spec.label);
  if (spec.visible) gtk_widget_show(raw->window);
  return {};
}

common::Status WebKitShell::center_window(std::string_view label) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  GtkWindow* win = GTK_WINDOW(w->window);
  // The policy takes effect when the window is first shown; one that is already visible is moved
  // by hand below.
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);  // for a window not shown yet
  if (!gtk_widget_get_visible(w->window)) return {};
  GdkMonitor* monitor = monitor_of(w->window);
  if (monitor == nullptr)
    return common::fail(Code::kUnavailable, "no monitor to centre window " + w->spec.label + " on");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  GtkRequisition size;
  gtk_widget_get_preferred_size(w->window, nullptr, &size);
  // A window of 800 by 600 in a work area of 1920 by 1040 at 0,0 goes to 560,220. On a monitor
  // whose area starts at x = 1920 it goes to 2480,220, which is why the origin is added.
  gtk_window_move(win, area.x + (area.width - size.width) / 2, area.y + (area.height - size.height) / 2);
  return {};
}

common::Status WebKitShell::show_window(std::string_view label) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  gtk_widget_show(w->window);
  // Showing does nothing for a window that is already visible; presenting raises it and asks for
  // the focus.
  gtk_window_present(GTK_WINDOW(w->window));
  return {};
}

common::Status WebKitShell::close_window(std::string_view label) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  // Success means that the request was made, not that the window is gone: on_delete still refuses
  // it for a window that is not closable.
  gtk_window_close(GTK_WINDOW(w->window));  // the same delete request the window manager sends
  return {};
}

int WebKitShell::run() {
  // The constructor recorded the thread that built the shell; the one that runs the loop takes its
  // place here.
  set_main_thread();
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  const auto& png = context().app_icon_png;
  if (!png.empty() && gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    // The decoded PNG replaces the raw-pixel icon set in the constructor, which stays when there
    // is no PNG or it cannot be decoded. The pixbuf belongs to the loader, and GTK takes its own
    // reference.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader.get())) gtk_window_set_default_icon(icon);
  }
  // After an early quit() the loop must not start, because nothing would be left to end it.
  if (!impl_->quit_requested) gtk_main();
  return impl_->exit_code;
}

void WebKitShell::quit(int code) {
  // The first code wins: after quit(3), the quit(0) from the last closing window changes nothing
  // and run() returns 3.
  if (!impl_->quit_requested) impl_->exit_code = code;
  impl_->quit_requested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
}

bool WebKitShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so a condition that already holds gives true even
  // with a timeout of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake at least every 10 ms so the deadline is honoured on a quiet loop.
    const guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    // One turn may run any callback, including one that closes a window; a Window pointer looked
    // up before this call must not be used after it.
    g_main_context_iteration(nullptr, TRUE);
    // Another source may have ended the wait while the tick is still pending. It is looked up
    // first because removing an id that has already gone makes GLib log an error.
    if (GSource* s = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(s);
  }
  return true;
}

std::optional<WebKitShell::Geometry> WebKitShell::geometry(std::string_view label) const {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  Geometry g;
  GtkWindow* win = GTK_WINDOW(w->window);
  gtk_window_get_position(win, &g.x, &g.y);
  GtkAllocation alloc;
  // The inner size is that of the view, which is the area the page gets; the outer size below
  // comes from the toplevel.
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &alloc);
  g.inner_width = alloc.width;
  g.inner_height = alloc.height;
  g.visible = gtk_widget_get_visible(w->window) != FALSE;
  g.resizable = gtk_window_get_resizable(win) != FALSE;
  g.decorated = gtk_window_get_decorated(win) != FALSE;
  g.deletable = gtk_window_get_deletable(win) != FALSE;
  gtk_window_get_size(win, &g.outer_width, &g.outer_height);
  if (GdkMonitor* monitor = monitor_of(w->window)) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    g.area_x = area.x;
    g.area_y = area.y;
    g.area_width = area.width;
    g.area_height = area.height;
  }
  return g;
}

int WebKitShell::drag_requests(std::string_view label) const {
  Impl::Window* w = impl_->find(label);
  return w == nullptr ? 0 : w->drags;
}

std::string WebKitShell::current_url(std::string_view label) const {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(w->view);
  return uri != nullptr ? uri : "";
}

// Runs `body` as the body of an async function, so it must use return to give a value: "return 1 +
// 1;" yields 2. The main loop turns while this waits, and other callbacks run in the meantime.
common::Result<Json> WebKitShell::evaluate(std::string_view label, std::string_view body,
                                           std::chrono::milliseconds timeout) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return std::unexpected(no_window(label).error());
  struct Outcome {
    bool done = false;
    common::Result<Json> value = Json();
  };
  // Shared with the callback, which may come after a timeout, when this call has long returned.
  // The copy on the heap keeps the outcome alive until then, and the callback deletes it.
  auto outcome = std::make_shared<Outcome>();
  auto* keep = new std::shared_ptr<Outcome>(outcome);
  const std::string source(body);
  webkit_web_view_call_async_javascript_function(
      w->view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        GError* raw = nullptr;
        GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &raw));
        GErrorPtr err(raw);
        if (err) {
          (*out)->value = common::fail(Code::kInternal, err->message);
        } else if (!value || jsc_value_is_undefined(value.get())) {
          (*out)->value = Json();
        } else {
          // The value crosses over as JSON text. What has no JSON form, such as a function, ends
          // up as null, just like undefined.
          GCharPtr text(jsc_value_to_json(value.get(), 0));
          auto parsed = common::parse_json(text ? text.get() : "null");
          (*out)->value = parsed ? std::move(*parsed) : Json();
        }
        (*out)->done = true;
      },
      keep);
  // A timeout ends the wait but not the script, which goes on running in the page.
  if (!run_until([&] { return outcome->done; }, timeout)) {
    return common::fail(Code::kDeadlineExceeded, "page script did not finish in time");
  }
  return outcome->value;
}

common::Status WebKitShell::load_foreign_page_for_testing(std::string_view label, std::string_view html,
                                                          std::string_view base_url) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  // Set before the load, whose navigation the guard would otherwise refuse. The page then counts
  // as coming from base_url, and that address decides whether route_page_call accepts its calls.
  w->allow_next_foreign = true;
  webkit_web_view_load_html(w->view, std::string(html).c_str(), std::string(base_url).c_str());
  return {};
}

void WebKitShell::wake_main_thread(EventQueue::Wake how) {
  // Below redraw priority: under a flood of events the page still paints, and
  // progress waiting meanwhile merges in the queue. Progress alone waits about
  // one frame, so a transfer's thousands of events per second wake the loop
  // at the rate the page can paint them, not once each.
  auto* wake = new Impl::Wake{impl_->alive, impl_.get()};
  // Given to GLib as the destroy function, so the Wake is freed even if its source is dropped
  // without having run.
  auto free_wake = [](gpointer p) { delete static_cast<Impl::Wake*>(p); };
  if (how == EventQueue::Wake::kSoon) {
    g_timeout_add_full(G_PRIORITY_DEFAULT_IDLE, kProgressFrameMs, &Impl::on_wake, wake, free_wake);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &Impl::on_wake, wake, free_wake);
  }
}

bool WebKitShell::deliver_batch(const std::string& label, std::string batch_json) {
  Impl::Window* w = impl_->find(label);
  // No callback will follow for a missing window, so the answer is true; false would leave the
  // hand-over counted as outstanding.
  if (w == nullptr) return true;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  // The batch goes in as a string argument and not as part of the source, so it needs no escaping
  // for JavaScript.
  g_variant_dict_insert_value(&args, "batch",
                              g_variant_new_take_string(g_strndup(batch_json.data(), batch_json.size())));
  // Completion comes later through on_delivered, which takes over the Delivery and frees it; hence
  // the false below.
  webkit_web_view_call_async_javascript_function(w->view, kDeliverBody, -1, g_variant_dict_end(&args), nullptr, nullptr,
                                                 nullptr, &Impl::on_delivered,
                                                 new Impl::Delivery{impl_->alive, impl_.get(), label});
  return false;
}

common::Status WebKitShell::start_dragging(const std::string& label) {
  Impl::Window* w = impl_->find(label);
  if (w == nullptr) return no_window(label);
  // Counted before the press is checked, so drag_requests includes the requests that move nothing.
  ++w->drags;
  if (!w->pressed || w->press_button != GDK_BUTTON_PRIMARY) return {};  // the press is over: nothing to drag
  // The window manager takes over the move from the original press, and so needs its button,
  // screen position and time rather than the current ones.
  gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(w->press_button), w->press_x, w->press_y,
                             w->press_time);
  return {};
}

}  // namespace tolvo::platform::shell
