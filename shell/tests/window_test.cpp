// The real window under a virtual X server: the fixture page loads in the web view, drives the
// shell through the injected API, and the window is captured once the page is done; the native
// dialogs answer the page; a second start brings the minimised window back.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "probe_report.hpp"
#include "process.hpp"
// Last: the X headers define macros (None, Bool, ...) that clash with names in the test library.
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

}  // namespace
}  // namespace corbelwick::shell
