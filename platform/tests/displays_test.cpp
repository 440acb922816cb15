#include "platform/displays.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// After the standard headers: the X headers define macros (None, Status, Bool).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "x_errors.hpp"

extern char** environ;

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

TEST(DisplayDescription, ReadsEveryRecordOfTheReading) {
  const auto config = parse_display_config(R"({
    "monitors": [{"device": "D1", "monitor": [-1920, 0, 0, 1080], "work": [-1920, 0, 0, 1040]}, null],
    "paths": [{"source": "D1", "target": "Left"}, {"source": null, "target": "X"}],
    "adapters": [
      {"name": "D1", "string": "GPU", "flags": 5, "id": "PCI\\1",
       "monitors": [{"name": "D1\\M0", "string": "Generic", "flags": 3, "id": "MONITOR\\A"}],
       "modes": [[1920, 1080], [1920, 1080], [720, 1280]]},
      {"name": "D2"}
    ]})");
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->monitors.size(), 2u);
  ASSERT_TRUE(config->monitors[0].has_value());
  EXPECT_EQ(config->monitors[0]->device, "D1");
  EXPECT_EQ(config->monitors[0]->monitor, (DisplayRect{-1920, 0, 0, 1080}));
  EXPECT_EQ(config->monitors[0]->work, (DisplayRect{-1920, 0, 0, 1040}));
  EXPECT_FALSE(config->monitors[1].has_value());
  ASSERT_TRUE(config->paths.has_value());
  ASSERT_EQ(config->paths->size(), 2u);
  EXPECT_EQ((*config->paths)[0].target_name, "Left");
  EXPECT_FALSE((*config->paths)[1].source_device.has_value());
  ASSERT_EQ(config->adapters.size(), 2u);
  const DisplayAdapter& first = config->adapters[0];
  EXPECT_EQ(first.device.state_flags, kDisplayActive | kDisplayPrimary);
  EXPECT_EQ(first.device.id, "PCI\\1");
  ASSERT_EQ(first.monitors.size(), 1u);
  EXPECT_EQ(first.monitors[0].id, "MONITOR\\A");
  EXPECT_EQ(first.monitors[0].string, "Generic");
  EXPECT_EQ(first.modes, (std::vector<ModeSize>{{1920, 1080}, {1920, 1080}, {720, 1280}}));
  EXPECT_EQ(config->adapters[1].device.state_flags, 0u);
  EXPECT_TRUE(config->adapters[1].monitors.empty());

  const auto failed_query = parse_display_config(R"({"paths": null})");
  ASSERT_TRUE(failed_query);
  EXPECT_FALSE(failed_query->paths.has_value());
  const auto empty = parse_display_config("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->paths.has_value());
}

TEST(DisplayDescription, RefusesWrongFormsWithWhereTheyAre) {
  const std::pair<const char*, const char*> cases[] = {
      {"[", "not JSON"},
      {"[]", "expected an object"},
      {R"({"monitors": {}})", "monitors: expected an array"},
      {R"({"monitors": [{"monitor": [0, 0, 1]}]})", "monitors[0].monitor: expected an array of 4"},
      {R"({"monitors": [{"monitor": [0, 0, 1, 2147483648]}]})", "monitors[0].monitor: expected an integer"},
      {R"({"adapters": [{"flags": -1}]})", "adapters[0].flags: expected an integer"},
      {R"({"adapters": [{"modes": [[1, 2.5]]}]})", "adapters[0].modes[0]: expected an integer"},
      {R"({"adapters": [{"monitors": [{"id": 7}]}]})", "adapters[0].monitors[0].id: expected a string"},
      {R"({"paths": [{"target": 1}]})", "paths[0].target: expected a string or null"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    const auto got = parse_display_config(text);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find(error), std::string::npos) << got.error();
  }
}

TEST(DisplayDescription, FileLayerRereadsItsFileAtEveryReading) {
  const fs::path dir = fs::temp_directory_path() / ("displays_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "displays.json";
  const auto write = [&](const char* text) { std::ofstream(file, std::ios::trunc) << text; };

  EXPECT_FALSE(file_display_layer(file).has_value());  // no file yet
  write("{nope");
  EXPECT_FALSE(file_display_layer(file).has_value());

  write(R"({"monitors": [{"device": "A"}]})");
  auto layer = file_display_layer(file);
  ASSERT_TRUE(layer) << layer.error();
  EXPECT_EQ((*layer)->read().monitors.size(), 1u);
  write(R"({"monitors": [{"device": "A"}, {"device": "B"}]})");
  EXPECT_EQ((*layer)->read().monitors.size(), 2u);
  write("broken");
  EXPECT_TRUE((*layer)->read().monitors.empty());
  fs::remove_all(dir);
}

TEST(DisplayLayers, NoXServerReadsAsNoDisplay) {
  // A display number nobody serves: the reading is empty, not an error or a wait.
  const auto layer = x11_display_layer(":9871");
  const DisplayConfig config = layer->read();
  EXPECT_TRUE(config.monitors.empty());
  EXPECT_TRUE(config.adapters.empty());
}

// ---- a real X server ---------------------------------------------------------------------

// Xvfb on a display number it picks itself; skipped where Xvfb is not installed.
class XvfbServer {
 public:
  XvfbServer() {
    const char* xvfb = "/usr/bin/Xvfb";
    if (::access(xvfb, X_OK) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Neither output stays tied to the test's own: a test that dies must not leave its runner
    // waiting on a server that holds them open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string a0 = "Xvfb", a1 = "-displayfd", a2 = "3", a3 = "-screen", a4 = "0", a5 = "1280x1024x24",
                a6 = "-noreset", a7 = "-nolisten", a8 = "tcp";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data(),
                    a6.data(), a7.data(), a8.data(), nullptr};
    const int rc = posix_spawn(&pid_, xvfb, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && ::poll(&pfd, 1, 1000) >= 0) {
      char c = 0;
      if ((pfd.revents & (POLLIN | POLLHUP)) == 0) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~XvfbServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

// A base EDID block with the given monitor name descriptor.
std::array<unsigned char, 128> edid_named(const std::string& name) {
  std::array<unsigned char, 128> edid{};
  const unsigned char header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  edid[8] = 0x1E;  // "GSM": G=7, S=19, M=13 in five-bit letters
  edid[9] = 0x6D;
  edid[10] = 0x7F;  // product 0x5B7F, little-endian
  edid[11] = 0x5B;
  unsigned char* desc = edid.data() + 72;  // the second descriptor; the first is left empty
  desc[3] = 0xFC;
  std::size_t i = 5;
  for (char c : name) desc[i++] = static_cast<unsigned char>(c);
  if (i < 18) desc[i++] = 0x0A;
  while (i < 18) desc[i++] = 0x20;
  return edid;
}

TEST(DisplayLayers, XvfbShowsItsOneScreenThroughXrandr) {
  XvfbServer server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";

  const auto layer = x11_display_layer(server.name());
  const DisplayConfig plain = layer->read();
  ASSERT_EQ(plain.monitors.size(), 1u);
  ASSERT_TRUE(plain.monitors[0].has_value());
  const MonitorInfo& monitor = *plain.monitors[0];
  EXPECT_EQ(monitor.monitor, (DisplayRect{0, 0, 1280, 1024}));
  EXPECT_EQ(monitor.work, monitor.monitor);  // no window manager: no work area published

  const auto active = std::find_if(plain.adapters.begin(), plain.adapters.end(), [](const DisplayAdapter& a) {
    return (a.device.state_flags & kDisplayActive) != 0;
  });
  ASSERT_NE(active, plain.adapters.end());
  EXPECT_EQ(active->device.name, monitor.device);
  EXPECT_NE(active->device.state_flags & kDisplayPrimary, 0u);  // the only output stands in as primary
  ASSERT_EQ(active->monitors.size(), 1u);
  EXPECT_EQ(active->monitors[0].state_flags & 0x9u, kDisplayActive);
  EXPECT_EQ(active->monitors[0].id, active->device.name);  // no EDID yet
  EXPECT_NE(std::find(active->modes.begin(), active->modes.end(), ModeSize{1280, 1024}), active->modes.end());
  ASSERT_TRUE(plain.paths.has_value());
  ASSERT_EQ(plain.paths->size(), 1u);
  EXPECT_EQ((*plain.paths)[0].target_name, "");

  // Give the output a monitor name and the desktop a work area, as a monitor and a window
  // manager would.
  Display* d = XOpenDisplay(server.name().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, root);
  ASSERT_NE(resources, nullptr);
  RROutput output = 0;
  for (int i = 0; i < resources->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(d, resources, resources->outputs[i]);
    if (info != nullptr && std::string(info->name, static_cast<std::size_t>(info->nameLen)) == monitor.device) {
      output = resources->outputs[i];
    }
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  ASSERT_NE(output, 0u);
  const auto edid = edid_named("LG ULTRAFINE");
  const Atom edid_atom = XInternAtom(d, RR_PROPERTY_RANDR_EDID, False);
  XRRChangeOutputProperty(d, output, edid_atom, XA_INTEGER, 8, PropModeReplace, edid.data(),
                          static_cast<int>(edid.size()));
  const long area[] = {0, 0, 1280, 1024, 0, 30, 1280, 994};  // two desktops; the second is current
  const long desktop = 1;
  XChangeProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(area), 8);
  XChangeProperty(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&desktop), 1);
  XSync(d, False);
  XCloseDisplay(d);

  const DisplayConfig named = layer->read();
  ASSERT_EQ(named.monitors.size(), 1u);
  EXPECT_EQ(named.monitors[0]->work, (DisplayRect{0, 30, 1280, 1024}));
  ASSERT_EQ(named.paths->size(), 1u);
  EXPECT_EQ((*named.paths)[0].source_device, monitor.device);
  EXPECT_EQ((*named.paths)[0].target_name, "LG ULTRAFINE");
  const auto with_edid = std::find_if(named.adapters.begin(), named.adapters.end(), [&](const DisplayAdapter& a) {
    return a.device.name == monitor.device;
  });
  ASSERT_NE(with_edid, named.adapters.end());
  EXPECT_EQ(with_edid->monitors[0].id, monitor.device + "/GSM5B7F");
}

TEST(DisplayLayers, ReadingsOnSeveralThreadsAtOnceAllSeeTheScreen) {
  // The two display commands read at the same time; connections opened and closed side by side
  // must neither crash the program nor spoil a reading.
  XvfbServer server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  const auto layer = x11_display_layer(server.name());
  constexpr int kThreads = 4;
  constexpr int kReadings = 40;
  std::vector<int> seen(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReadings; ++i) {
        const DisplayConfig config = layer->read();
        if (config.monitors.size() == 1 && config.monitors[0] &&
            config.monitors[0]->monitor == DisplayRect{0, 0, 1280, 1024}) {
          ++seen[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(seen, std::vector<int>(kThreads, kReadings));
}

int errors_elsewhere = 0;
int count_error(Display*, XErrorEvent*) {
  ++errors_elsewhere;
  return 0;
}

TEST(DisplayLayers, AnXErrorOnTheConnectionBeingReadLeavesOutOnlyWhatItsRequestWouldHaveGiven) {
  // Xlib's own handler ends the program on any error, such as a request about an output that a
  // monitor unplugged a moment ago took with it.
  XvfbServer server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  Display* ours = XOpenDisplay(server.name().c_str());
  Display* other = XOpenDisplay(server.name().c_str());
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(other, nullptr);
  constexpr RROutput kGone = 0x1fffffff;
  const XErrorHandler before = XSetErrorHandler(count_error);
  {
    const XErrorGuard guard(ours);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(ours, DefaultRootWindow(ours));
    ASSERT_NE(resources, nullptr);
    EXPECT_EQ(XRRGetOutputInfo(ours, resources, kGone), nullptr);
    EXPECT_EQ(errors_elsewhere, 0);
    XRRFreeScreenResources(resources);
    // Another connection's errors still go to the handler that was in place.
    XRRScreenResources* theirs = XRRGetScreenResourcesCurrent(other, DefaultRootWindow(other));
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(XRRGetOutputInfo(other, theirs, kGone), nullptr);
    EXPECT_EQ(errors_elsewhere, 1);
    XRRFreeScreenResources(theirs);
  }
  EXPECT_EQ(XSetErrorHandler(before), &count_error) << "the earlier handler is back";
  XCloseDisplay(other);
  XCloseDisplay(ours);
  EXPECT_EQ(x11_display_layer(server.name())->read().monitors.size(), 1u);
}

}  // namespace
}  // namespace corbelwick::platform
