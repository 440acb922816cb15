// The program itself under a virtual X server: it starts with a damaged settings file, shows its
// window, and a second start hands over to it and ends with exit code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "file_text.hpp"
#include "process.hpp"
// Last: the X headers define macros (None, Bool, ...) that clash with names in the test library.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A viewable top-level window titled `title` on the display, searched for up to `limit`.
std::optional<Window> find_window(Display* display, const std::string& title, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    Window root_return, parent, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        XWindowAttributes attributes{};
        if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
          const bool match = title == name;
          XFree(name);
          if (match && XGetWindowAttributes(display, children[i], &attributes) != 0 &&
              attributes.map_state == IsViewable) {
            const Window found = children[i];
            XFree(children);
            return found;
          }
        }
      }
      if (children != nullptr) XFree(children);
    }
    // The program's own pace decides here, not a clock the test could set.
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

TEST(Program, ShowsItsWindowAndASecondStartHandsOverAndEndsWithZero) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb (run_xvfb.sh)";
  corbelwick::shell::test::TempDir home;
  const fs::path config = fs::path(home.path()) / "config" / "com.corbelwick.launcher";
  fs::create_directories(config);
  std::ofstream(config / "settings.json") << "\xEF\xBB\xBF{ damaged";
  const std::string h = home.path().string();
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + h, "XDG_CONFIG_HOME=" + h + "/config",
                                     "XDG_DATA_HOME=" + h + "/data", "XDG_CACHE_HOME=" + h + "/cache"};
  corbelwick::shell::test::Child first({CORBELWICK_PROGRAM}, env);

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const auto window = find_window(display, "corbelwick", 120s);
  EXPECT_TRUE(window) << "the window never came on screen";
  XCloseDisplay(display);

  corbelwick::shell::test::Child second({CORBELWICK_PROGRAM, "--ignored", "argument"}, env);
  EXPECT_EQ(second.wait(60s), 0);
  EXPECT_FALSE(first.wait(0s)) << "the first instance still runs";
  EXPECT_EQ(corbelwick::test::read_file(config / "settings.json"), "\xEF\xBB\xBF{ damaged") << "a damaged settings file is left alone";
}

// The single-instance check refuses a runtime folder that is not a private folder of this user
// (here a link to a folder anyone may write): the fatal text alone would not say why.
TEST(Program, ARefusedRuntimeFolderIsNamedBeforeTheFatalError) {
  corbelwick::shell::test::TempDir home;
  const fs::path runtime = fs::path(home.path()) / "runtime";
  fs::create_directories(runtime);
  fs::create_directory_symlink("/tmp", runtime / "com.corbelwick.launcher");
  const std::string h = home.path().string();
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CONFIG_HOME=" + h + "/config",
                                     "XDG_DATA_HOME=" + h + "/data", "XDG_CACHE_HOME=" + h + "/cache"};
  corbelwick::shell::test::Child program({CORBELWICK_PROGRAM}, env, {},
                                         corbelwick::shell::test::Child::Read::OutputAndErrors);
  EXPECT_EQ(program.line(), (runtime / "com.corbelwick.launcher").string() + ": not a folder of this user");
  EXPECT_EQ(program.line(), "fatal error: the launcher window failed to start");
  EXPECT_EQ(program.wait(60s), 1);
}

}  // namespace
