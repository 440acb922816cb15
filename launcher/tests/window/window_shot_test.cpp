// The launcher's real GTK window under a virtual X server: the test host with --window (the
// program's window, page and backend, trusting the test store's key) on a published local store,
// with a launcher update on offer. Once the page has settled on its offer the window is saved as
// a PNG beside the browser tests' screenshots, for people to look at, and checked not to be blank.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fault_server.hpp"
#include "process.hpp"
#include "publisher.hpp"
// Last: the X headers define macros (None, Bool, ...) that clash with names in the test library.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace corbelwick::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// The page's enabled primary button; the disabled one is drawn half transparent.
constexpr guchar kPrimary[3] = {0x4f, 0xa7, 0x4c};
constexpr int kWidth = 980, kHeight = 740;

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The mapped top-level window titled `title` (there is no window manager to reparent it).
std::optional<::Window> find_window(Display* display, const char* title) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    char* name = nullptr;
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.map_state == IsViewable &&
        XFetchName(display, children[i], &name) != 0 && name != nullptr && std::string(name) == title)
      found = children[i];
    if (name != nullptr) XFree(name);
  }
  if (children != nullptr) XFree(children);
  return found;
}

struct Unref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};

// One capture of the window, RGB; none when the pixbuf is null.
struct Shot {
  std::unique_ptr<GdkPixbuf, Unref> pixbuf;
  int width() const { return gdk_pixbuf_get_width(pixbuf.get()); }
  int height() const { return gdk_pixbuf_get_height(pixbuf.get()); }
  const guchar* pixel(int x, int y) const {
    return gdk_pixbuf_get_pixels(pixbuf.get()) + y * gdk_pixbuf_get_rowstride(pixbuf.get()) +
           x * gdk_pixbuf_get_n_channels(pixbuf.get());
  }
  std::string bytes() const {
    std::string out;
    for (int y = 0; y < height(); ++y) out.append(reinterpret_cast<const char*>(pixel(0, y)), width() * 3u);
    return out;
  }
  std::size_t count(const guchar (&rgb)[3]) const {
    std::size_t n = 0;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) n += std::equal(rgb, rgb + 3, pixel(x, y)) ? 1 : 0;
    return n;
  }
  std::size_t colours() const {
    std::set<std::uint32_t> seen;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) {
        const guchar* p = pixel(x, y);
        seen.insert(static_cast<std::uint32_t>(p[0] << 16 | p[1] << 8 | p[2]));
      }
    return seen.size();
  }
};

Shot capture(GdkDisplay* display, ::Window xid) {
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, xid);
  if (window == nullptr) return {};
  Shot shot{std::unique_ptr<GdkPixbuf, Unref>(
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window)))};
  g_object_unref(window);
  if (shot.pixbuf && gdk_pixbuf_get_n_channels(shot.pixbuf.get()) != 3) shot.pixbuf.reset();
  return shot;
}

TEST(LauncherWindow, ShowsThePageOnAPublishedStore) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb (run_xvfb.sh)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GdkDisplay* gdk_display = gdk_display_get_default();
  Display* x_display = GDK_DISPLAY_XDISPLAY(gdk_display);

  shell::test::TempDir home;
  test::Publisher publisher(home.path() / "store");
  test::BuildOptions build;
  build.build_id = "2026.12.14-b42";
  build.created_at = "2026-12-14T09:30:00Z";
  build.chunk_size = 64 << 10;
  auto published = publisher.publish_build(test::synthetic_tree({.large_files = 2, .large_size = 1 << 20}), build);
  ASSERT_TRUE(published) << published.error().display();
  test::ChannelOptions channel;
  channel.seq = 42;
  channel.published_at = "2026-12-14T09:30:00Z";
  channel.notes = "New career events at Kestrel Downs.\nPutting greens read slope more clearly.";
  ASSERT_TRUE(publisher.publish_channel(*published, channel));

  const fs::path keys = home.path() / "keys.json", screens = home.path() / "screens.json";
  write_text(keys, Json{{"keys", {{publisher.key().id(), publisher.key().public_key_base64()}}}}.dump());
  write_text(screens, R"({"monitors": [{"device": "D1", "monitor": [0, 0, 1920, 1080], "work": [0, 0, 1920, 1040]},
      {"device": "D2", "monitor": [1920, 0, 4480, 1440], "work": [1920, 0, 4480, 1400]}],
    "paths": [{"source": "D2", "target": "Right"}],
    "adapters": [{"name": "D1", "flags": 5, "monitors": [{"string": "Left", "flags": 3, "id": "MON\\A"}],
                  "modes": [[1920, 1080], [1280, 720]]},
                 {"name": "D2", "flags": 1, "monitors": [{"string": "x", "flags": 3, "id": "MON\\B"}],
                  "modes": [[2560, 1440], [1920, 1080]]}]})");
  // A newer launcher on offer, so the header shows its chip; nothing is installed from it.
  test::FaultServer feed;
  feed.script("/latest.json",
              {test::FaultResponse::ok(Json{{"version", "0.3.0"},
                                            {"platforms", {{"linux-x86_64", {{"url", feed.url() + "/corbelwick"},
                                                                             {"signature", "never read"}}}}}}
                                           .dump())});

  const std::string h = home.path().string();
  shell::test::Child host({LAUNCHER_TEST_HOST, "--window", "--trusted-keys", keys.string(), "--fake-displays",
                           screens.string(), "--update-feed", feed.url() + "/latest.json"},
                          {"HOME=" + h, "XDG_RUNTIME_DIR=" + h, "XDG_CONFIG_HOME=" + h + "/config",
                           "XDG_DATA_HOME=" + h + "/data", "XDG_CACHE_HOME=" + h + "/cache",
                           "CORBELWICK_STORE=" + (home.path() / "store").string()});
  ASSERT_TRUE(host.started());

  // Settled: the offer's enabled button is drawn, the update feed has been asked, and the window
  // looks the same three looks in a row (fonts swapped in, the chip shown).
  Shot last;
  std::string previous;
  int same = 0;
  // The deadline only ends a hang: a loaded machine draws it within seconds.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (same < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);  // the window is drawn by another process in real time
    const auto xid = find_window(x_display, "corbelwick");
    if (!xid) continue;
    last = capture(gdk_display, *xid);
    if (!last.pixbuf || last.count(kPrimary) < 2000 || feed.count("/latest.json") == 0) {
      same = 0;
      continue;
    }
    auto bytes = last.bytes();
    same = bytes == previous ? same + 1 : 0;
    previous = std::move(bytes);
  }
  ASSERT_TRUE(last.pixbuf) << "the window never showed";
  EXPECT_EQ(same, 3) << "the page never settled on its offer";
  GError* error = nullptr;
  fs::create_directories(fs::path(CAPTURE_PNG).parent_path());
  EXPECT_TRUE(gdk_pixbuf_save(last.pixbuf.get(), CAPTURE_PNG, "png", &error, nullptr)) << (error ? error->message : "");
  if (error != nullptr) g_error_free(error);
  std::cout << "window capture: " << CAPTURE_PNG << "\n";

  EXPECT_EQ(last.width(), kWidth);
  EXPECT_EQ(last.height(), kHeight);
  // Not blank: the page's text, logo and controls make many colours, and its ground most pixels.
  EXPECT_GE(last.colours(), 200u);
  constexpr guchar ground[3] = {0x0c, 0x0f, 0x0e};
  EXPECT_GE(last.count(ground), static_cast<std::size_t>(kWidth * kHeight / 8));

  host.signal(SIGTERM);
  EXPECT_TRUE(host.wait(60s).has_value());
}

}  // namespace
}  // namespace corbelwick::launcher
