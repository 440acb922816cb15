// A program on the shell for tests: the fixture page and a demo dispatcher, on either transport.
//   shell_probe loopback <identifier> [args...]
//   shell_probe gtk <identifier> <capture.png> [args...]
//   shell_probe gtk-dialogs <identifier> ask|pick [start folder] [folder to choose]
//   shell_probe gtk-window <identifier> [window settings...] [args...]
// It reports on standard output, one line each: "ready <url>", "second-instance <json>",
// "report <json>", "window <json>", "captured <width> <height>" or "capture-failed <why>";
// with gtk-dialogs also "dialog <json>" for each dialog it answers (or "dialog-failed <why>"),
// with gtk-window "shown <window id>" once the window is on screen, "loaded" once its page has
// loaded and "state <json>" on each change of its state. gtk-dialogs ends after the page's report;
// gtk-window runs until killed. gtk-window's settings turn one window setting each from the
// launcher's value: --no-maximize, --no-minimize, --no-close, --transparent, --page-drops (no
// drop handling of the shell's own), --private.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/capability.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/loopback.hpp"
#include "shell/startup.hpp"
#include "shell/stop_signals.hpp"
#include "shell_fixture_pages.hpp"

namespace shell = corbelwick::shell;

namespace {

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line << std::endl;
}

struct Counter {
  std::atomic<int> calls{0};
};

enum class Mode { Loopback, Capture, Dialogs, Window };

std::string capture_path;
std::atomic<bool> capture_ok{false};
shell::Json scene;  // what the dialog page is to do, and with which folders

// What the window manager and the desktop are told about the window, and what the page gets.
shell::Json window_facts(GtkWidget* top) {
  GdkWindow* gdk_window = gtk_widget_get_window(top);
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(top));
  shell::Json facts{{"title", gtk_window_get_title(GTK_WINDOW(top))},
                    {"client", {gtk_widget_get_allocated_width(view),
                                gtk_widget_get_allocated_height(view)}}};
  // WM_NORMAL_HINTS is an XSizeHints record of 18 items (lengths here are in bytes; GDK hands
  // 32-bit items out as longs): flags, x, y, width, height, min_width, min_height, ...; flag
  // 1 << 4 says the minimum is set.
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (gdk_property_get(gdk_window, gdk_atom_intern_static_string("WM_NORMAL_HINTS"),
                       gdk_atom_intern_static_string("WM_SIZE_HINTS"), 0, 18 * 4, FALSE, &type,
                       &format, &length, &data) &&
      format == 32 && length >= static_cast<gint>(7 * sizeof(long))) {
    const auto* hints = reinterpret_cast<const long*>(data);
    if ((hints[0] & (1 << 4)) != 0) facts["minimum"] = {hints[5], hints[6]};
  }
  g_free(data);
  data = nullptr;
  if (gdk_property_get(gdk_window, gdk_atom_intern_static_string("_GTK_THEME_VARIANT"),
                       gdk_atom_intern_static_string("UTF8_STRING"), 0, 64, FALSE, &type,
                       &format, &length, &data) &&
      format == 8)
    facts["themeVariant"] = std::string(reinterpret_cast<const char*>(data),
                                        static_cast<std::size_t>(length));
  g_free(data);
  data = nullptr;
  // WM_CLASS: the instance name and the class name, each ending in a zero byte.
  if (gdk_property_get(gdk_window, gdk_atom_intern_static_string("WM_CLASS"),
                       gdk_atom_intern_static_string("STRING"), 0, 256, FALSE, &type, &format,
                       &length, &data) &&
      format == 8 && length > 0) {
    const std::string both(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    facts["instanceName"] = both.substr(0, both.find('\0'));
  }
  g_free(data);
  GdkRGBA background{};
  webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &background);
  facts["background"] = {static_cast<int>(background.red * 255 + 0.5),
                         static_cast<int>(background.green * 255 + 0.5),
                         static_cast<int>(background.blue * 255 + 0.5),
                         static_cast<int>(background.alpha * 255 + 0.5)};
  return facts;
}

// The page turns its background to #1f6f4a when it is done; poll the window until it shows.
gboolean try_capture(gpointer started_ptr) {
  auto* started = static_cast<std::chrono::steady_clock::time_point*>(started_ptr);
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* top = tops != nullptr ? GTK_WIDGET(tops->data) : nullptr;
  g_list_free(tops);
  GdkWindow* gdk_window = top != nullptr ? gtk_widget_get_window(top) : nullptr;
  if (gdk_window != nullptr) {
    const int w = gdk_window_get_width(gdk_window), h = gdk_window_get_height(gdk_window);
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_window, 0, 0, w, h)) {
      bool done_colour = false;
      const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
      const guchar* px = gdk_pixbuf_get_pixels(shot);
      for (int y = 0; y < h && !done_colour; y += 4)
        for (int x = 0; x < w && !done_colour; x += 4) {
          const guchar* p = px + y * stride + x * channels;
          done_colour = p[0] == 0x1f && p[1] == 0x6f && p[2] == 0x4a;
        }
      if (done_colour) {
        say("window " + window_facts(top).dump());
        const bool saved = gdk_pixbuf_save(shot, capture_path.c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
        if (saved) {
          capture_ok = true;
          say("captured " + std::to_string(w) + " " + std::to_string(h));
        } else {
          say("capture-failed cannot save " + capture_path);
        }
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }
      g_object_unref(shot);
    }
  }
  // Only ends a hang, so that the probe does not outlive its test: the test's own waits and
  // CTest's limit decide, and a page painted late on a loaded machine is still captured.
  if (std::chrono::steady_clock::now() - *started > std::chrono::minutes(5)) {
    say("capture-failed the page never showed its done colour");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The shell's dialog that is showing, and how many are showing.
std::pair<GtkDialog*, int> showing_dialog() {
  GList* tops = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  int count = 0;
  for (GList* t = tops; t != nullptr; t = t->next)
    if (GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
      found = GTK_DIALOG(t->data);
      ++count;
    }
  g_list_free(tops);
  return {found, count};
}

shell::Json button_label(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  if (button == nullptr || !GTK_IS_BUTTON(button)) return nullptr;
  const char* label = gtk_button_get_label(GTK_BUTTON(button));
  return label != nullptr ? shell::Json(label) : shell::Json();
}

// The text a button shows: its label without the underscores GTK takes as shortcut marks.
shell::Json shown_label(GtkDialog* dialog, int response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  if (button == nullptr || !GTK_IS_BUTTON(button)) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
  if (child == nullptr || !GTK_IS_LABEL(child)) return nullptr;
  return gtk_label_get_text(GTK_LABEL(child));
}

// What the dialog shows; null while a chooser has not yet reached its start folder.
shell::Json dialog_facts(GtkDialog* dialog, int showing) {
  GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
  shell::Json facts{{"showing", showing},
                    {"title", gtk_window_get_title(GTK_WINDOW(dialog))},
                    {"modal", gtk_window_get_modal(GTK_WINDOW(dialog)) != FALSE},
                    {"parent", parent != nullptr ? shell::Json(gtk_window_get_title(parent)) : shell::Json()},
                    {"cancel", button_label(dialog, GTK_RESPONSE_CANCEL)}};
  if (GTK_IS_MESSAGE_DIALOG(dialog)) {
    gchar* text = nullptr;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(dialog, "text", &text, "message-type", &type, nullptr);
    facts["text"] = text != nullptr ? text : "";
    g_free(text);
    facts["kind"] = type == GTK_MESSAGE_INFO      ? "info"
                    : type == GTK_MESSAGE_WARNING ? "warning"
                    : type == GTK_MESSAGE_ERROR   ? "error"
                    : type == GTK_MESSAGE_QUESTION ? "question"
                                                   : "other";
    facts["ok"] = shown_label(dialog, GTK_RESPONSE_OK);
    facts["cancel"] = shown_label(dialog, GTK_RESPONSE_CANCEL);
  } else if (GTK_IS_FILE_CHOOSER(dialog)) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    if (folder == nullptr) return nullptr;
    facts["folder"] = folder;
    g_free(folder);
    facts["foldersOnly"] = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    facts["multiple"] = gtk_file_chooser_get_select_multiple(chooser) != FALSE;
    facts["accept"] = button_label(dialog, GTK_RESPONSE_ACCEPT);
  }
  return facts;
}

// One answer for the shell's next dialog: "ok", "cancel", "close" (the window's close button) or
// "choose" (select `path` in the chooser, then its accept button).
struct Answer {
  std::string with;
  std::string path;
  shell::Responder responder;
  int ticks = 0;
  bool reported = false;
};

// Polled: the dialog may not be up yet, and a chooser reads its folders in the background.
gboolean answer_dialog(gpointer answer_ptr) {
  auto* answer = static_cast<Answer*>(answer_ptr);
  const auto done = [answer](std::string failure) {
    if (failure.empty()) {
      answer->responder.resolve(nullptr);
    } else {
      say("dialog-failed " + failure);
      answer->responder.reject(failure);
    }
    delete answer;
    return G_SOURCE_REMOVE;
  };
  if (++answer->ticks > 60 * 20) return done("no dialog ready to answer " + answer->with + " within a minute");
  const auto [dialog, showing] = showing_dialog();
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  if (!answer->reported) {
    const auto facts = dialog_facts(dialog, showing);
    if (facts.is_null()) return G_SOURCE_CONTINUE;
    say("dialog " + facts.dump());
    answer->reported = true;
    if (answer->with == "choose" && GTK_IS_FILE_CHOOSER(dialog))
      gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), answer->path.c_str());
  }
  if (answer->with == "close") {
    gtk_window_close(GTK_WINDOW(dialog));
    return done("");
  }
  int response = GTK_RESPONSE_CANCEL;
  if (answer->with == "ok") {
    response = GTK_RESPONSE_OK;
  } else if (answer->with == "choose") {
    if (!GTK_IS_FILE_CHOOSER(dialog)) return done("not a chooser");
    gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    const bool ready = selected != nullptr && answer->path == selected;
    g_free(selected);
    if (!ready) {
      // A folder that finishes loading after the first selection may drop it: ask again.
      if (answer->ticks % 20 == 0) gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), answer->path.c_str());
      return G_SOURCE_CONTINUE;
    }
    response = GTK_RESPONSE_ACCEPT;
  }
  // As a click would: the button takes the focus, then is activated.
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  if (button == nullptr || !GTK_IS_BUTTON(button)) return done("no button for " + answer->with);
  gtk_widget_grab_focus(button);
  gtk_button_clicked(GTK_BUTTON(button));
  return done("");
}

// The window's state as the desktop sees it, reported on each change.
bool on_screen = false;
void report_state(GtkWidget* top) {
  static std::string last;
  GdkWindow* gdk_window = gtk_widget_get_window(top);
  const shell::Json state{
      {"iconified", gdk_window != nullptr &&
                        (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0},
      {"onScreen", on_screen},
      {"active", gtk_window_is_active(GTK_WINDOW(top)) != FALSE}};
  if (state.dump() == last) return;
  last = state.dump();
  say("state " + last);
}

gboolean on_map_change(GtkWidget* top, GdkEvent* event, gpointer) {
  on_screen = event->type == GDK_MAP;
  if (on_screen) {
    static bool first = true;
    if (first) {
      first = false;
      // Away from the window: on a desktop without a window manager the window under the
      // pointer has the keyboard, so only an explicit focus may make the window active.
      GdkDisplay* display = gtk_widget_get_display(top);
      GdkRectangle area{};
      gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(display, gtk_widget_get_window(top)), &area);
      gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                      gtk_widget_get_screen(top), area.x + area.width - 1, area.y + area.height - 1);
      gdk_display_sync(display);
      say("shown " + std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(top))));
    }
  }
  report_state(top);
  return FALSE;
}

void watch_window() {
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* top = tops != nullptr ? GTK_WIDGET(tops->data) : nullptr;
  g_list_free(tops);
  if (top == nullptr) return;
  g_signal_connect(gtk_bin_get_child(GTK_BIN(top)), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) say("loaded");
                   }), nullptr);
  g_signal_connect(top, "map-event", G_CALLBACK(on_map_change), nullptr);
  g_signal_connect(top, "unmap-event", G_CALLBACK(on_map_change), nullptr);
  g_signal_connect(top, "window-state-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     report_state(w);
                     return FALSE;
                   }), nullptr);
  g_signal_connect(top, "notify::is-active", G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) {
                     report_state(GTK_WIDGET(w));
                   }), nullptr);
}

// Turns one window setting named on the command line; false for a name that is none.
bool turn_window_setting(shell::WindowConfig& w, std::string_view setting) {
  if (setting == "--no-maximize") w.maximizable = false;
  else if (setting == "--no-minimize") w.minimizable = false;
  else if (setting == "--no-close") w.closable = false;
  else if (setting == "--transparent") w.transparent = true;
  else if (setting == "--page-drops") w.shell_drop_handling = false;
  else if (setting == "--private") w.private_browsing = true;
  else return false;
  return true;
}

bool dispatch(shell::App& app, shell::Invocation call, Mode mode) {
  app.state<Counter>()->calls++;
  const auto& args = call.args;
  if (call.command == "echo") {
    call.responder.resolve(args);
  } else if (call.command == "later") {
    app.tasks().spawn_blocking([value = args.value("value", shell::Json()), r = call.responder] {
      r.resolve(value);
    });
  } else if (call.command == "fail") {
    call.responder.reject(args.value("message", std::string("failed")));
  } else if (call.command == "burst") {
    const int count = args.value("count", 0);
    // Events from a worker thread, then the answer from that thread: both reach the page in order.
    app.tasks().spawn([app, count, r = call.responder] {
      for (int i = 0; i < count; ++i) app.emit("tick", {{"n", i}});
      r.resolve(count);
    });
  } else if (call.command == "report") {
    say("report " + args.dump());
    call.responder.resolve(nullptr);
    if (mode == Mode::Capture) {
      static auto started = std::chrono::steady_clock::now();
      g_timeout_add(100, try_capture, &started);
    } else if (mode == Mode::Dialogs) {
      g_idle_add(+[](gpointer) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }, nullptr);
    }
  } else if (call.command == "scene") {
    call.responder.resolve(scene);
  } else if (call.command == "answer-dialog" && mode == Mode::Dialogs) {
    g_timeout_add(50, answer_dialog,
                  new Answer{args.value("with", std::string()), args.value("path", std::string()),
                             call.responder});
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The loopback run ends on SIGINT or SIGTERM; the window keeps the signals' own action.
  std::optional<shell::StopSignals> signals;
  if (argc < 3) {
    std::cerr << "usage: shell_probe loopback|gtk|gtk-dialogs|gtk-window <identifier> [...]\n";
    return 2;
  }
  const std::string mode_name = argv[1];
  const Mode mode = mode_name == "gtk"           ? Mode::Capture
                    : mode_name == "gtk-dialogs" ? Mode::Dialogs
                    : mode_name == "gtk-window"  ? Mode::Window
                                                 : Mode::Loopback;
  const bool gtk = mode != Mode::Loopback;
  if (!gtk) signals.emplace();
  int first_arg = 3;
  if (mode == Mode::Capture) {
    if (argc < 4) return 2;
    capture_path = argv[3];
    first_arg = 4;
  } else if (mode == Mode::Dialogs) {
    if (argc < 4) return 2;
    scene = {{"scene", argv[3]}, {"start", argc > 4 ? argv[4] : ""}, {"chosen", argc > 5 ? argv[5] : ""}};
    first_arg = argc;
  }
  const std::string identifier = argv[2];
  // gtk-window: the window settings named first, the rest for the shell.
  std::vector<std::string> settings;
  if (mode == Mode::Window) {
    shell::WindowConfig known;
    while (first_arg < argc && turn_window_setting(known, argv[first_arg])) settings.emplace_back(argv[first_arg++]);
  }

  auto ctx = shell::build_context_or_exit([&] {
    shell::AppContext c;
    c.identity = {"probe", "0.0.1", "probe", identifier};
    c.window.label = "main";
    c.window.title = "shell probe";
    c.window.start_page = mode == Mode::Dialogs  ? "dialogs.html"
                          : mode == Mode::Window ? "about.html"
                                                 : "index.html";
    c.window.inner_size = {800, 600};
    c.window.min_inner_size = shell::LogicalSize{400, 300};
    c.window.background = {12, 15, 14, 255};
    c.window.theme = shell::Theme::Dark;
    for (const auto& setting : settings) (void)turn_window_setting(c.window, setting);
    c.security_policy =
        "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
        "script-src 'self'; connect-src ipc: ";
    c.capabilities = {{"default", {"main"}, shell::core_default_commands()}};
    c.capabilities[0].commands.emplace_back("dialog:message");
    c.capabilities[0].commands.emplace_back("dialog:open");
    c.page_files = shell::test::fixture_pages();
    return c;
  });

  shell::Builder builder;
  builder
      .single_instance([](shell::App& app, std::vector<std::string> args, std::string cwd) {
        // As the launcher does: the running window comes back and takes the focus.
        if (shell::WindowHandle* window = app.window("main")) {
          (void)window->unminimize();
          (void)window->set_focus();
        }
        say("second-instance " + shell::Json{{"args", args}, {"cwd", cwd}}.dump());
      })
      .with_dialogs()
      .invoke([mode](shell::App& app, shell::Invocation call) { return dispatch(app, std::move(call), mode); })
      .on_setup([mode](shell::App& app) -> std::expected<void, std::string> {
        app.manage(std::make_shared<Counter>());
        if (mode == Mode::Window) watch_window();
        return {};
      });

  std::vector<std::string> args(argv + first_arg, argv + argc);
  auto result = gtk ? shell::run_gtk(std::move(builder), std::move(ctx), std::move(args))
                    : shell::run_loopback(std::move(builder), std::move(ctx), std::move(args),
                                          {[](const std::string& url) { say("ready " + url); },
                                           [&](std::function<void()> stop) { signals->on_stop(std::move(stop)); }});
  if (!result) shell::fatal(result.error().message);
  if (gtk && *result == 0 && !capture_ok && !capture_path.empty()) {
    // A second start that handed over ends here too, without a window.
    return 0;
  }
  return *result;
}
