// The real window under a virtual X server: the fixture page loads in the web view, drives the
// shell through the injected API, and the window is captured once the page is done; the native
// dialogs answer the page; a second start brings the minimised window back; each window setting
// that the desktop can see reaches it.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <poll.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "probe_report.hpp"
#include "process.hpp"
// Last: the X headers define macros (None, Bool, ...) that clash with names in the test library.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace corbelwick::shell {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A probe's surroundings inside `home`: its instance folder, and its data, caches, settings and
// the desktop's list of recent files, which the folder picker adds to.
std::vector<std::string> private_env(const test::TempDir& home) {
  return {"XDG_RUNTIME_DIR=" + home.path().string(), "XDG_CONFIG_HOME=" + home.path().string() + "/config",
          "XDG_DATA_HOME=" + home.path().string() + "/data", "XDG_CACHE_HOME=" + home.path().string() + "/cache"};
}

TEST(GtkWindow, LoadsThePageAnswersItsCallsAndShowsIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb (run_xvfb.sh)";
  test::TempDir runtime;
  std::remove(CAPTURE_PNG);
  test::Child probe({SHELL_PROBE, "gtk", "com.example.window", CAPTURE_PNG}, private_env(runtime));
  const auto report = probe.line_starting("report ", 120s);
  ASSERT_TRUE(report) << "the page never reported";
  const auto r = Json::parse(*report);
  test::expect_probe_report(r);

  // The probe's window settings as they reach the desktop and the web view.
  const auto facts = probe.line_starting("window ", 90s);
  ASSERT_TRUE(facts) << "no window facts";
  const auto f = Json::parse(*facts);
  EXPECT_EQ(f["title"], "shell probe");
  EXPECT_EQ(f["client"], Json::parse("[800, 600]")) << "the inner size is the web view's";
  EXPECT_EQ(f.value("minimum", Json()), Json::parse("[400, 300]")) << "no smaller client area";
  EXPECT_EQ(f.value("themeVariant", ""), "dark");
  EXPECT_EQ(f.value("instanceName", ""), "com.example.window") << "the window class follows the identifier";
  EXPECT_EQ(f["background"], Json::parse("[12, 15, 14, 255]"));

  const auto captured = probe.line_starting("captured ", 90s);
  ASSERT_TRUE(captured) << "no capture";
  EXPECT_EQ(probe.wait(60s), 0);

  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(CAPTURE_PNG, &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "");
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  EXPECT_GE(w, 800);
  EXPECT_GE(h, 600);
  // Not blank: the page's text and colours make many distinct pixels.
  std::set<std::uint32_t> colours;
  const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* p = px + y * stride + x * channels;
      colours.insert(static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]));
    }
  EXPECT_GE(colours.size(), 8u);
  g_object_unref(shot);
}

// The probe's account of the next dialog it answered.
std::optional<Json> next_dialog(test::Child& probe) {
  const auto line = probe.line_starting("dialog", 120s);
  if (!line) return std::nullopt;
  EXPECT_TRUE(line->starts_with(" ")) << "dialog" << *line;
  if (!line->starts_with(" ")) return std::nullopt;
  return Json::parse(*line);
}

// Checks that every dialog the probe answers, one per answer in turn, showed `shown`; gives
// the page's report of what its calls resolved with.
std::optional<Json> answer_dialogs(test::Child& probe, const Json& shown,
                                   std::initializer_list<const char*> answers) {
  for (const char* answer : answers) {
    const auto dialog = next_dialog(probe);
    if (!dialog) {
      ADD_FAILURE() << "no dialog to answer " << answer;
      return std::nullopt;
    }
    EXPECT_EQ(*dialog, shown) << answer;
  }
  const auto report = probe.line_starting("report ", 60s);
  if (!report) {
    ADD_FAILURE() << "the page never reported";
    return std::nullopt;
  }
  return Json::parse(*report);
}

TEST(GtkWindow, TheAskDialogShowsThePagesWordsAndIsTrueOnlyForOk) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb (run_xvfb.sh)";
  test::TempDir runtime;
  test::Child probe({SHELL_PROBE, "gtk-dialogs", "com.example.ask", "ask"}, private_env(runtime));
  const auto shown = Json::parse(R"({"showing": 1, "title": "Uninstall corbelwick", "modal": true,
    "parent": "shell probe", "kind": "warning", "ok": "Uninstall", "cancel": "Keep game_files",
    "text": "Remove the game files from this computer? Saved settings are kept."})");
  // The page asks three times; the probe picks OK, then cancel, then closes the dialog.
  const auto report = answer_dialogs(probe, shown, {"ok", "cancel", "close"});
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, Json::parse(R"({"ok": true, "cancel": false, "close": false})"));
  EXPECT_EQ(probe.wait(60s), 0);
}

TEST(GtkWindow, TheFolderPickerStartsAtTheGivenFolderAndAnswersWithThePickedPath) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb (run_xvfb.sh)";
  test::TempDir runtime, disk;
  const std::string start = disk.path().string() + "/Games", chosen = start + "/Spiele für alle";
  for (const auto& folder : {start, chosen, start + "/another"})
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  test::Child probe({SHELL_PROBE, "gtk-dialogs", "com.example.pick", "pick", start, chosen},
                    private_env(runtime));
  Json shown = Json::parse(R"({"showing": 1, "title": "Install corbelwick in", "modal": true,
    "parent": "shell probe", "foldersOnly": true, "multiple": false, "accept": "_Select",
    "cancel": "_Cancel"})");
  shown["folder"] = start;
  // The probe chooses the folder, then cancels, then closes the dialog.
  const auto report = answer_dialogs(probe, shown, {"choose", "cancel", "close"});
  ASSERT_TRUE(report);
  Json picked{{"choose", chosen}, {"cancel", nullptr}, {"close", nullptr}};
  EXPECT_EQ(*report, picked) << "a path for the choice, null without one";
  EXPECT_EQ(probe.wait(60s), 0);
}

TEST(GtkWindow, ASecondStartRestoresAndFocusesTheMinimisedWindow) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb (run_xvfb.sh)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  test::TempDir runtime;
  const auto env = private_env(runtime);
  test::Child first({SHELL_PROBE, "gtk-window", "com.example.focus"}, env);
  const auto shown = first.line_starting("shown ", 120s);
  ASSERT_TRUE(shown) << "the window never came on screen";

  // The state the probe reports next that satisfies `wanted`, else the last one it reported.
  Json last;
  const auto state_until = [&](const Json& wanted) {
    using std::chrono::steady_clock, std::chrono::milliseconds;
    const auto deadline = steady_clock::now() + 60s;
    while (const auto line = first.line_starting(
               "state ", std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()))) {
      last = Json::parse(*line);
      if (last == wanted) break;
    }
    return last;
  };

  // Without a window manager the test does its part in minimising: it takes the window off the
  // screen behind the program's back, which the program sees as being iconified.
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* outside = gdk_x11_window_foreign_new_for_display(display, std::stoul(*shown));
  ASSERT_NE(outside, nullptr);
  gdk_window_hide(outside);
  gdk_display_sync(display);
  g_object_unref(outside);
  const auto minimised = Json::parse(R"({"iconified": true, "onScreen": false, "active": false})");
  ASSERT_EQ(state_until(minimised), minimised);

  test::Child second({SHELL_PROBE, "gtk-window", "com.example.focus", "--again"}, env);
  EXPECT_EQ(second.wait(60s), 0);
  ASSERT_TRUE(first.line_starting("second-instance ", 60s));
  // Active: the window has the keyboard focus, which here only an explicit focus can give it,
  // as the pointer rests outside the window.
  const auto restored = Json::parse(R"({"iconified": false, "onScreen": true, "active": true})");
  EXPECT_EQ(state_until(restored), restored);
}

// What the desktop and the disk see of a window: the frame functions it offers the window
// manager, the depth of its pixels, whether it takes a file that another program drags over
// it, and whether its web view leaves data on disk.
struct Seen {
  bool can_maximize = false, can_minimize = false, can_close = false;
  int depth = 0;
  std::optional<bool> takes_file_drop;  // none: the window never answered the drag
  bool keeps_web_data = false;
  friend bool operator==(const Seen&, const Seen&) = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  const auto drop = s.takes_file_drop ? (*s.takes_file_drop ? "takes" : "refuses") : "never answers";
  *os << "{maximize " << s.can_maximize << ", minimize " << s.can_minimize << ", close " << s.can_close
      << ", depth " << s.depth << ", " << drop << " a file drop, keeps web data " << s.keeps_web_data << "}";
}

// The frame functions of _MOTIF_WM_HINTS (flags, functions, decorations, ...): without the
// property or its functions flag every function is offered; with MWM_FUNC_ALL in the functions
// the other bits name the ones taken away.
void read_functions(Display* x, ::Window window, Seen& seen) {
  constexpr unsigned long kFunctionsFlag = 1, kAll = 1, kMinimize = 8, kMaximize = 16, kClose = 32;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long flags = 0, functions = 0;
  if (XGetWindowProperty(x, window, XInternAtom(x, "_MOTIF_WM_HINTS", False), 0, 5, False, AnyPropertyType,
                         &type, &format, &items, &after, &data) == Success &&
      data != nullptr && format == 32 && items >= 2) {
    // Items of format 32 come as longs.
    flags = static_cast<unsigned long>(reinterpret_cast<const long*>(data)[0]);
    functions = static_cast<unsigned long>(reinterpret_cast<const long*>(data)[1]);
  }
  if (data != nullptr) XFree(data);
  const auto offered = [&](unsigned long function) {
    if ((flags & kFunctionsFlag) == 0) return true;
    return (functions & kAll) != 0 ? (functions & function) == 0 : (functions & function) != 0;
  };
  seen.can_maximize = offered(kMaximize);
  seen.can_minimize = offered(kMinimize);
  seen.can_close = offered(kClose);
}

// Drags a file over the middle of `target` as another program would (XDND: enter, then a
// position offering a copy, the file's address given from the XdndSelection on request) and gives
// the window's answer, then leaves without dropping.
std::optional<bool> offer_file_drop(Display* x, ::Window target) {
  const auto atom = [x](const char* name) { return XInternAtom(x, name, False); };
  const Atom uri_list = atom("text/uri-list"), status = atom("XdndStatus");
  const std::string uri = "file:///tmp/dropped.txt\r\n";
  const ::Window root = DefaultRootWindow(x);
  const ::Window source = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(x, atom("XdndSelection"), source, CurrentTime);
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, target, &attributes);
  int at_x = 0, at_y = 0;
  ::Window child = 0;
  XTranslateCoordinates(x, target, root, attributes.width / 2, attributes.height / 2, &at_x, &at_y, &child);

  const auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = target;
    e.xclient.message_type = atom(type);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(x, target, False, NoEventMask, &e);
    XFlush(x);
  };
  send("XdndEnter", 5L << 24, static_cast<long>(uri_list), 0, 0);
  send("XdndPosition", 0, static_cast<long>(at_x) << 16 | at_y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));

  std::optional<bool> answer;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!answer && std::chrono::steady_clock::now() < deadline) {
    if (XPending(x) == 0) {
      pollfd p{ConnectionNumber(x), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    XEvent e{};
    XNextEvent(x, &e);
    if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = None;
      if (r.target == uri_list && r.property != None) {
        XChangeProperty(x, r.requestor, r.property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(uri.data()), static_cast<int>(uri.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(x, r.requestor, False, NoEventMask, &reply);
      XFlush(x);
    } else if (e.type == ClientMessage && e.xclient.message_type == status &&
               static_cast<::Window>(e.xclient.data.l[0]) == target) {
      answer = (e.xclient.data.l[1] & 1) != 0;
    }
  }
  send("XdndLeave", 0, 0, 0, 0);
  XDestroyWindow(x, source);
  XFlush(x);
  return answer;
}

// The probe's window with the launcher's settings, each of `settings` turned, as seen once its
// page has loaded.
Seen look_at(const std::vector<std::string>& settings) {
  test::TempDir home;
  const std::string identifier = "com.example.settings";
  std::vector<std::string> argv{SHELL_PROBE, "gtk-window", identifier};
  argv.insert(argv.end(), settings.begin(), settings.end());
  test::Child probe(argv, private_env(home));
  std::optional<::Window> shown;
  bool loaded = false;
  while (!shown || !loaded) {
    const auto line = probe.line(120s);
    if (!line) {
      ADD_FAILURE() << "the window never came on screen with its page";
      return {};
    }
    if (line->starts_with("shown ")) shown = std::stoul(line->substr(6));
    loaded = loaded || *line == "loaded";
  }
  Seen seen;
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) {
    ADD_FAILURE() << "cannot open the display";
    return {};
  }
  read_functions(x, *shown, seen);
  XWindowAttributes attributes{};
  XGetWindowAttributes(x, *shown, &attributes);
  seen.depth = attributes.depth;
  seen.takes_file_drop = offer_file_drop(x, *shown);
  XCloseDisplay(x);
  probe.signal(SIGTERM);
  EXPECT_TRUE(probe.wait(60s));
  for (const char* folder : {"/data/", "/cache/"})
    seen.keeps_web_data = seen.keeps_web_data || std::filesystem::exists(home.path().string() + folder + identifier);
  return seen;
}

TEST(GtkWindow, EachWindowSettingChangesWhatTheDesktopSees) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb (run_xvfb.sh)";
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const int screen_depth = DefaultDepth(x, DefaultScreen(x));
  XCloseDisplay(x);

  // The launcher's settings: every frame function, the screen's own depth, dropped files kept
  // from the page, a persistent web view.
  const Seen standard = look_at({});
  EXPECT_EQ(standard, (Seen{true, true, true, screen_depth, false, true}));

  // Each setting turned changes what it stands for, and nothing else.
  struct Case {
    std::vector<std::string> settings;
    void (*change)(Seen&);
  };
  const Case cases[] = {
      {{"--no-maximize"}, [](Seen& s) { s.can_maximize = false; }},
      {{"--no-minimize"}, [](Seen& s) { s.can_minimize = false; }},
      {{"--no-maximize", "--no-close"}, [](Seen& s) { s.can_maximize = s.can_close = false; }},
      {{"--transparent"}, [](Seen& s) { s.depth = 32; }},
      {{"--page-drops"}, [](Seen& s) { s.takes_file_drop = true; }},
      {{"--private"}, [](Seen& s) { s.keeps_web_data = false; }},
  };
  for (const auto& c : cases) {
    Seen expected = standard;
    c.change(expected);
    EXPECT_EQ(look_at(c.settings), expected) << testing::PrintToString(c.settings);
  }
}

}  // namespace
}  // namespace corbelwick::shell
