// A program on the shell for tests: the fixture page and a demo dispatcher, on either transport.
//   shell_probe loopback <identifier> [args...]
//   shell_probe gtk <identifier> <capture.png> [args...]
// It reports on standard output, one line each: "ready <url>", "second-instance <json>",
// "report <json>", "window <json>", "captured <width> <height>" or "capture-failed <why>".
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "shell/app.hpp"
#include "shell/capability.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/loopback.hpp"
#include "shell/startup.hpp"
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

std::string capture_path;
std::atomic<bool> capture_ok{false};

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
  if (std::chrono::steady_clock::now() - *started > std::chrono::seconds(60)) {
    say("capture-failed the page never showed its done colour");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

bool dispatch(shell::App& app, shell::Invocation call, bool gtk) {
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
    if (gtk) {
      static auto started = std::chrono::steady_clock::now();
      g_timeout_add(100, try_capture, &started);
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: shell_probe loopback|gtk <identifier> [png] [args...]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const bool gtk = mode == "gtk";
  if (gtk) {
    if (argc < 4) return 2;
    capture_path = argv[3];
  }
  const std::string identifier = argv[2];

  auto ctx = shell::build_context_or_exit([&] {
    shell::AppContext c;
    c.identity = {"probe", "0.0.1", "probe", identifier};
    c.window.label = "main";
    c.window.title = "shell probe";
    c.window.start_page = "index.html";
    c.window.inner_size = {800, 600};
    c.window.min_inner_size = shell::LogicalSize{400, 300};
    c.window.background = {12, 15, 14, 255};
    c.window.theme = shell::Theme::Dark;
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
      .single_instance([](shell::App&, std::vector<std::string> args, std::string cwd) {
        say("second-instance " + shell::Json{{"args", args}, {"cwd", cwd}}.dump());
      })
      .with_dialogs()
      .invoke([gtk](shell::App& app, shell::Invocation call) { return dispatch(app, std::move(call), gtk); })
      .on_setup([](shell::App& app) -> std::expected<void, std::string> {
        app.manage(std::make_shared<Counter>());
        return {};
      });

  std::vector<std::string> args(argv + (gtk ? 4 : 3), argv + argc);
  auto result = gtk ? shell::run_gtk(std::move(builder), std::move(ctx), std::move(args))
                    : shell::run_loopback(std::move(builder), std::move(ctx), std::move(args),
                                          {[](const std::string& url) { say("ready " + url); }});
  if (!result) shell::fatal(result.error().message);
  if (gtk && *result == 0 && !capture_ok && !capture_path.empty()) {
    // A second start that handed over ends here too, without a window.
    return 0;
  }
  return *result;
}
