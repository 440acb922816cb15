/*
 * Runs the application in one GTK window with a WebKitGTK web view and returns when that window is
 * destroyed. run_gtk claims the instance, builds the shared state, creates the window, runs setup
 * and enters the GTK main loop. Page files are served through the app: scheme, page calls arrive
 * as script messages and go to AppInner::receive, and answers travel back through the channel, the
 * loop's queue and an evaluated script. The window, dialogs and page sink are one object, known to
 * the shared state by raw pointers, so the channel is closed before that object goes away.
 */
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <mutex>

#include "core.hpp"
#include "run_common.hpp"
#include "shell/page_files.hpp"

namespace corbelwick::shell {

namespace {

// Posted work runs from one idle callback of the default main context, in the order posted.
class GtkLoop final : public detail::EventLoop {
 public:
  // Only the first post into an empty round adds an idle source; later ones find scheduled_ set
  // and just join the queue. Three posts before the main loop turns therefore cost one callback
  // that runs all three.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    if (!scheduled_) {
      scheduled_ = true;
      // An idle source normally runs at a lower priority, behind redraws; G_PRIORITY_DEFAULT puts
      // posted work level with ordinary events. The source holds a bare pointer to this loop,
      // which must outlive any turn of the main context.
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkLoop::drain, this, nullptr);
    }
  }

 private:
  // Takes the whole queue in one swap and runs it after the lock is released, so that work may
  // itself call post() without deadlocking on the mutex. With A and B queued and A posting C, this
  // batch runs A and B, and C gets an idle source of its own.
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkLoop*>(self_ptr);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex_);
      batch.swap(self->queue_);
      // Cleared under the same lock as the swap: a post that comes later sees false and schedules
      // a new callback. Cleared outside the lock, a post in between could leave its work queued
      // with nothing to run it.
      self->scheduled_ = false;
    }
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

template <class F>
struct Callback {
  F f;
};

// The one window, its web view, and the native dialogs that belong to it.
class MainWindow final : public detail::PageSink,
                         public detail::Dialogs,
                         public detail::WindowHost,
                         public WindowHandle {
 public:
  explicit MainWindow(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  std::expected<void, std::string> create();

  // Hands one message to the page by evaluating a script. The message is pasted in as source text,
  // not as a quoted string, so it must already be a valid JavaScript expression such as JSON. Once
  // the window is destroyed view_ is null and the message is dropped.
  void deliver(const std::string& message) override {
    if (view_ == nullptr) return;
    // The && test makes the call a no-op in a document that has no __SHELL_IPC__ object, instead
    // of raising a script error.
    const std::string script =
        "window.__SHELL_IPC__ && window.__SHELL_IPC__.receive(" + message + ");";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void open(const detail::OpenDialogRequest& request, std::function<void(Json)> done) override;
  void ask(const detail::AskDialogRequest& request, std::function<void(bool)> done) override;

  // Gives null for another label and also before create() or after the window is destroyed.
  // unminimize() and set_focus() use window_ unchecked, so get the handle from here each time
  // rather than keeping it.
  WindowHandle* window(std::string_view label) override {
    return window_ != nullptr && label == label_ ? this : nullptr;
  }
  std::string_view label() const override { return label_; }
  // Success means only that the request was made; the window manager decides whether and when to
  // act on it. The same holds for set_focus().
  std::expected<void, std::string> unminimize() override {
    gtk_window_deiconify(window_);
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    gtk_window_present(window_);
    return {};
  }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_realize(GtkWidget* widget, gpointer self);

  bool is_own_page(const char* uri) const {
    if (uri == nullptr) return false;
    const std::string_view u(uri);
    return u.starts_with(page_origin) &&
           (u.size() == page_origin.size() || u[page_origin.size()] == '/');
  }

  std::shared_ptr<detail::AppInner> inner_;
  std::string label_;
  std::string policy_;
  // Both pointers are null until create() sets them and again after on_destroy; the toplevel
  // belongs to GTK, and the view to its container.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Answers one app: request from the page files. Any failure to serve the path is reported to
// WebKit as "not found", with the reason as its text.
void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // The raw path of the address, still percent-encoded, without query or fragment.
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view path;
  if (const auto authority = uri.find("://"); authority != std::string_view::npos) {
    const auto slash = uri.find('/', authority + 3);
    if (slash != std::string_view::npos) path = uri.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  auto served = serve_page_file(self->inner_->context.page_files, path);
  if (!served) {
    // The reason is passed as an argument to "%s", so that percent signs in it are not read as
    // format directives.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit may read the stream after this function has returned, so the body moves to the heap and
  // the GBytes deletes it with its last reference. After the move only content_type and is_html of
  // served are still used.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  // The response takes ownership of these headers when they are set on it, which is why they are
  // not released below with the other objects.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->is_html) soup_message_headers_append(headers, "Content-Security-Policy", self->policy_.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Receives what the page posts to the "shell" message handler. The address is checked at the
// moment of each message, and anything but a string is ignored.
void MainWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // Only our own page speaks for the window.
  if (!self->is_own_page(webkit_web_view_get_uri(self->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  // The text is allocated for the caller. receive() takes a std::string by value and so has its
  // own copy before g_free runs.
  char* text = jsc_value_to_string(value);
  // A message without a readable id is not from our API script; nobody waits for an answer.
  (void)self->inner_->receive(self->label_, text);
  g_free(text);
}

// Returning TRUE tells WebKit the decision has been made here; FALSE leaves it to the default
// handling.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  // Must come before the cast below: a response decision is a different type and carries no
  // navigation action.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // The window shows only its own page: a link, a dropped file or a script cannot take it
  // elsewhere, and no other window opens.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  // A request for a new window is refused even when it points at the own page, because only the
  // navigation type passes this test.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      self->is_own_page(webkit_uri_request_get_uri(req))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Listeners are dropped when a load starts, not when it finishes; by then the new page may already
// have registered its own.
void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<MainWindow*>(self_ptr)->inner_->clear_listeners();
}

// Returning TRUE stops the key event here, before the window passes it on to the web view. Ctrl
// with '=' is caught too, as many layouts have plus on that key.
gboolean MainWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  if (self->inner_->context.window.zoom_hotkeys || (event->state & GDK_CONTROL_MASK) == 0)
    return FALSE;
  switch (event->keyval) {
    case GDK_KEY_plus: case GDK_KEY_equal: case GDK_KEY_minus: case GDK_KEY_0:
    case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract: case GDK_KEY_KP_0:
      return TRUE;  // no zoom from the keyboard
    default:
      return FALSE;
  }
}

// The frame's functions go to the window manager as hints once the window exists on the server.
// GTK leaves them alone unless the window can not be closed, so they are written whole here,
// after GTK's own realize.
void MainWindow::on_realize(GtkWidget* widget, gpointer self_ptr) {
  const auto& w = static_cast<MainWindow*>(self_ptr)->inner_->context.window;
  // With nothing to take away, the hints stay as GTK set them.
  if (w.maximizable && w.minimizable && w.closable) return;
  // GDK_FUNC_ALL with other bits means all but those.
  int functions = GDK_FUNC_ALL;
  // GDK_FUNC_ALL inverts the meaning of the other bits: for a window that only lacks maximizing,
  // the value is GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE, and closing, minimizing, moving and resizing
  // stay allowed.
  if (!w.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (!w.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (!w.closable) functions |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

// Clears the pointers first, so that deliver() and window() see the window as gone, then ends the
// gtk_main() call in run_gtk.
void MainWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<MainWindow*>(self_ptr);
  self->window_ = nullptr;
  self->view_ = nullptr;
  gtk_main_quit();
}

// Builds the web context, view and window, then starts loading the page. GTK must be initialised
// already. The signal handlers get `this` as a bare pointer, so the object must stay in place
// while the window exists.
std::expected<void, std::string> MainWindow::create() {
  const auto& ctx = inner_->context;
  const auto& w = ctx.window;
  // The label and policy are set first because the message and scheme handlers read them for each
  // call and each HTML file.
  label_ = w.label;
  policy_ = security_policy_for(ctx, webkit_ipc_origin);

  // The setting applies to the whole process, dialogs included; Theme::System leaves the desktop's
  // own value in force.
  if (w.theme != Theme::System)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 w.theme == Theme::Dark ? TRUE : FALSE, nullptr);

  // A private web view keeps its storage, cookies and cache in memory only.
  WebKitWebContext* web_context =
      w.private_browsing ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  webkit_web_context_register_uri_scheme(web_context, "app", &MainWindow::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  // Module scripts and fonts are fetched in CORS mode.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Without the global API neither the script nor the message handler is installed, so on_message
  // never runs.
  if (ctx.global_api) {
    const std::string script = detail::injected_script(detail::transport_webkit_js);
    // Runs at document start, ahead of the page's own scripts, and in the top frame only, so
    // embedded frames do not get the API.
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, so that no message can arrive unheard. The name
    // after "::" must match the one registered.
    g_signal_connect(content, "script-message-received::shell", G_CALLBACK(&MainWindow::on_message), this);
    if (!webkit_user_content_manager_register_script_message_handler(content, "shell"))
      return std::unexpected(std::string("cannot register the page's message handler"));
  }

  // The context and content manager can only be given at construction. The view keeps its own
  // references, so the local ones are dropped right after.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, w.scripts_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, w.devtools.value_or(false) ? TRUE : FALSE);
  if (w.user_agent) webkit_settings_set_user_agent(settings, w.user_agent->c_str());

  // GdkRGBA wants fractions from 0 to 1: a component of 255 becomes 1.0 and 51 becomes 0.2.
  const GdkRGBA background{w.background.red / 255.0, w.background.green / 255.0,
                           w.background.blue / 255.0, w.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
  // The shell keeps dropped files from the page: the web view is no drop target, so a drop
  // reaches neither the page's drop events nor its navigation. Without the shell's handling the
  // web view takes drops as a browser does.
  if (w.shell_drop_handling) gtk_drag_dest_unset(GTK_WIDGET(view_));

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_role(window_, w.label.c_str());
  // Sizes are logical pixels; GTK scales them by the monitor's scale factor.
  gtk_window_set_default_size(window_, static_cast<gint>(w.inner_size.width),
                              static_cast<gint>(w.inner_size.height));
  // The minimum is placed on the web view: GTK does not let a window shrink below what its child
  // requests.
  if (w.min_inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(view_), static_cast<gint>(w.min_inner_size->width),
                                static_cast<gint>(w.min_inner_size->height));
  if (w.max_inner_size) {
    // Only the fields named by GDK_HINT_MAX_SIZE are read, so the zeros in the rest of the struct
    // set no limits.
    GdkGeometry hints{};
    hints.max_width = static_cast<gint>(w.max_inner_size->width);
    hints.max_height = static_cast<gint>(w.max_inner_size->height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MAX_SIZE);
  }
  gtk_window_set_resizable(window_, w.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, w.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window_, w.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, w.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window_, w.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, w.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window_, w.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window_, w.focus_on_open ? TRUE : FALSE);
  // These states are requested before the window is shown, so it appears in them from the start.
  if (w.visible_on_all_workspaces) gtk_window_stick(window_);
  if (w.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (w.position) gtk_window_move(window_, w.position->first, w.position->second);
  if (w.maximized) gtk_window_maximize(window_);
  if (w.fullscreen) gtk_window_fullscreen(window_);
  // The visual has to be chosen before the window is realized; a later change would not reach the
  // existing native window.
  if (w.transparent) {
    // A visual with an alpha channel, where the screen has one, and no background painted by
    // GTK: what the page leaves see-through shows the desktop behind the window.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
      gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  // Connected before the window is shown, because showing realizes it and the signal would
  // otherwise be missed.
  g_signal_connect_after(window_, "realize", G_CALLBACK(&MainWindow::on_realize), this);

  if (!ctx.icon_png.empty()) {
    // Without a readable icon the window shows the desktop's default one.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader != nullptr) {
      // Closing the loader completes the image, so the pixbuf is fetched only after that. A failed
      // write closes the loader by itself.
      if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ctx.icon_png.data()),
                                  ctx.icon_png.size(), nullptr) &&
          gdk_pixbuf_loader_close(loader, nullptr)) {
        // The pixbuf belongs to the loader; the window takes its own reference before the loader
        // is released.
        if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window_, icon);
      }
      g_object_unref(loader);
    }
  }

  GtkCssProvider* css = gtk_css_provider_new();
  // With components up to 255 the longest text is 56 characters, as in rgba(255,255,255,1.000000),
  // plus the terminating zero.
  char colour[64];
  g_snprintf(colour, sizeof colour, "window { background-color: rgba(%d,%d,%d,%f); }",
             w.background.red, w.background.green, w.background.blue, w.background.alpha / 255.0);
  gtk_css_provider_load_from_data(css, colour, -1, nullptr);
  // Added to this window's style context alone, so the dialogs keep their theme background.
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&MainWindow::on_key_press), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&MainWindow::on_destroy), this);

  // The slash is added here, so start_page is given without one; it also makes the address pass
  // is_own_page in on_decide_policy.
  const std::string start = std::string(page_origin) + "/" + w.start_page;
  webkit_web_view_load_uri(view_, start.c_str());
  // A window that starts hidden still loads its page.
  if (w.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  return {};
}

// A dialog's answer callback goes with its signal connection, so a dialog destroyed without an
// answer (its window closed) frees it too.
template <class Answer>
void delete_callback(gpointer callback, GClosure*) {
  // Answer must be the type the callback was allocated with, since it travels as an untyped
  // pointer and the compiler cannot check the cast.
  delete static_cast<std::function<void(Answer)>*>(callback);
}

// Shows the file chooser and returns at once; the answer comes later through the "response"
// signal. The request is not kept, so what the handler needs is stored with the dialog.
void MainWindow::open(const detail::OpenDialogRequest& request, std::function<void(Json)> done) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.c_str(), window_,
      request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, request.directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT,
      nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.multiple ? TRUE : FALSE);
  // Limits the choice to files that have a local path, which is what
  // gtk_file_chooser_get_filenames can return.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!request.start_folder.empty())
    gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  auto* cb = new std::function<void(Json)>(std::move(done));
  const bool multiple = request.multiple;
  // The handler is a lambda without captures, as it must convert to a plain function pointer, so
  // this flag rides on the dialog object.
  g_object_set_data(G_OBJECT(dialog), "shell-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                          auto* f = static_cast<std::function<void(Json)>*>(p);
                          Json chosen;  // null: cancelled
                          // Cancel, Escape and closing the dialog all arrive as other response
                          // codes and leave the answer null.
                          if (response == GTK_RESPONSE_ACCEPT) {
                            const bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "shell-multiple")) != 0;
                            // The caller owns both the list and its strings: each name is freed
                            // once it is in the array, the list cells at the end.
                            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                            Json list = Json::array();
                            for (GSList* n = names; n != nullptr; n = n->next) {
                              list.push_back(static_cast<const char*>(n->data));
                              g_free(n->data);
                            }
                            g_slist_free(names);
                            // The shape follows the request, not the number chosen: one file
                            // picked with multiple set gives an array of one, without it a plain
                            // string.
                            if (many) chosen = std::move(list);
                            else if (!list.empty()) chosen = list[0];
                          }
                          (*f)(std::move(chosen));
                          // Destroying the dialog drops the signal connection that owns the
                          // callback, so this comes after the call.
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        cb, delete_callback<Json>, GConnectFlags{});
  gtk_widget_show(dialog);
}

// Shows a message dialog without blocking. Only the OK button answers true; Cancel, Escape and
// closing answer false, even when there is no Cancel button.
void MainWindow::ask(const detail::AskDialogRequest& request, std::function<void(bool)> done) {
  // Any kind other than "warning" or "error" is shown as information.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (request.kind == "warning") type = GTK_MESSAGE_WARNING;
  else if (request.kind == "error") type = GTK_MESSAGE_ERROR;
  // If the main window is destroyed first, the dialog goes with it and `done` is never called,
  // only freed. The message is an argument to "%s", so percent signs in it appear as written.
  GtkWidget* dialog = gtk_message_dialog_new(
      window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  // The page's labels are shown as written: an underscore in them is no shortcut mark.
  if (request.with_cancel) {
    gtk_button_set_use_underline(
        GTK_BUTTON(gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL)),
        FALSE);
  }
  gtk_button_set_use_underline(
      GTK_BUTTON(gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_OK)), FALSE);
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                          auto* f = static_cast<std::function<void(bool)>*>(p);
                          (*f)(response == GTK_RESPONSE_OK);
                          gtk_widget_destroy(GTK_WIDGET(d));
                        }),
                        cb, delete_callback<bool>, GConnectFlags{});
  gtk_widget_show(dialog);
}

}  // namespace

// Blocks until the window is destroyed, then returns 0. It also returns 0, without opening a
// display, when another instance has taken over this start.
std::expected<int, RunError> run_gtk(Builder builder, AppContext context,
                                     std::vector<std::string> args) {
  auto claim = detail::claim_instance(context, builder, args);
  if (!claim) return std::unexpected(claim.error());
  if (claim->handed_over) return 0;
  // The desktop's window class and the web view's data and cache folders are named after these.
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(RunError{RunError::Stage::Build, "cannot open the display"});

  // Context and builder are moved from here on; later code must read them through inner.
  auto inner = std::make_shared<detail::AppInner>(std::move(context), std::move(builder));
  GtkLoop loop;
  MainWindow window(inner);
  // The channel and inner keep bare pointers to these two locals. Others may hold inner for longer
  // than this call, so closing the channel is what stops later sends from reaching them.
  inner->channel->attach(&loop, &window);
  inner->windows = &window;
  inner->dialogs = &window;
  if (auto created = window.create(); !created) {
    inner->channel->close();
    return std::unexpected(RunError{RunError::Stage::Build, created.error()});
  }
  detail::serve_second_instances(*claim, inner);
  // The page is loading; its calls wait in the main loop until setup has returned.
  if (auto setup = detail::run_setup(inner); !setup) {
    inner->channel->close();
    return std::unexpected(setup.error());
  }
  // Returns when on_destroy calls gtk_main_quit; until then posted work, page calls and dialogs
  // all run inside this call.
  gtk_main();
  // No more hand-overs first: one confirmed now would be dropped (see run_loopback).
  claim->server.reset();
  inner->channel->close();
  inner->windows = nullptr;
  inner->dialogs = nullptr;
  return 0;
}

}  // namespace corbelwick::shell
