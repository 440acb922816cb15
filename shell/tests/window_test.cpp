// The real window under a virtual X server: the fixture page loads in the web view, drives the
// shell through the injected API, and the window is captured once the page is done.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "probe_report.hpp"
#include "process.hpp"

namespace corbelwick::shell {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(GtkWindow, LoadsThePageAnswersItsCallsAndShowsIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb (run_xvfb.sh)";
  test::TempDir runtime;
  std::remove(CAPTURE_PNG);
  test::Child probe({SHELL_PROBE, "gtk", "com.example.window", CAPTURE_PNG},
                    {"XDG_RUNTIME_DIR=" + runtime.path()});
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

}  // namespace
}  // namespace corbelwick::shell
