#include "platform/displays.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// After the standard headers: the X headers define macros (None, Status, Bool).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "fake_clock.hpp"
#include "hang_watchdog.hpp"
#include "open_descriptors.hpp"
#include "temp_dir.hpp"
#include "x_errors.hpp"
#include "xvfb_server.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::chrono_literals;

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
  const test::TempDir dir;
  const fs::path file = dir.path() / "displays.json";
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
}

TEST(DisplayLayers, NoXServerReadsAsNoDisplay) {
  // A display number nobody serves: the reading is empty, not an error or a wait.
  const auto layer = x11_display_layer(":9871");
  const DisplayConfig config = layer->read();
  EXPECT_TRUE(config.monitors.empty());
  EXPECT_TRUE(config.adapters.empty());
}

// ---- a real X server ---------------------------------------------------------------------

using test::HangWatchdog;
using test::XvfbServer;

// The wait for a server that never answers, for the tests that are not about one: a reading of a
// server that is there, or gone, must not be cut short because a busy machine was slow to open
// the connection.
constexpr std::chrono::milliseconds kNoHurry = std::chrono::minutes(1);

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

  const auto layer = x11_display_layer(server.name(), kNoHurry);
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
  const auto layer = x11_display_layer(server.name(), kNoHurry);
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

int listen_on(const std::string& path, bool connect) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = fd >= 0 && (connect ? ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0
                                      : ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
                                            ::listen(fd, 16) == 0);
  if (!ok && fd >= 0) ::close(fd);
  return ok ? fd : -1;
}

// A display of the test's own: a free display number, held as the X servers hold theirs so that
// no Xvfb takes it, and a socket listening under it that the test serves on a thread of its own.
// name() is empty when no number was free. Its owner declares it after the members that the
// serving thread uses, so that the thread has ended before they go.
class OwnDisplay {
 public:
  OwnDisplay() {
    for (int n = 400 + ::getpid() % 400; n < 900 && name_.empty(); ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
      if (fd < 0) continue;
      const std::string pid = std::to_string(::getpid()) + "\n";
      const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      ::close(fd);
      // The name the X libraries try first on Linux: the abstract socket.
      listener_ = written ? listen_on('\0' + "/tmp/.X11-unix/X"s + std::to_string(n), false) : -1;
      if (listener_ < 0) {
        ::unlink(lock.c_str());
        continue;
      }
      lock_ = lock;
      name_ = ":" + std::to_string(n);
    }
  }
  ~OwnDisplay() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (!lock_.empty()) ::unlink(lock_.c_str());
  }
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }
  // Runs `serve` on the serving thread, when a number was free.
  void serve_with(std::function<void()> serve) {
    if (!name_.empty()) thread_ = std::thread(std::move(serve));
  }
  // The next connection; -1 once stop() was called.
  [[nodiscard]] int accept() const { return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
  void stop() const {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  }

 private:
  std::string lock_;
  std::string name_;
  int listener_ = -1;
  std::thread thread_;
};

// A display in front of a real server that counts the connections made to it. It turns the
// first `turn_away` of them away, as a server does now and then while it resets after its last
// client left or while its queue of new connections is full; the later ones it passes through.
class CountingDisplay {
 public:
  CountingDisplay(const std::string& server_name, int turn_away) : turn_away_(turn_away) {
    server_path_ = "/tmp/.X11-unix/X" + server_name.substr(1);
    display_.serve_with([this] { serve(); });
  }

  [[nodiscard]] const std::string& name() const { return display_.name(); }
  [[nodiscard]] int turned_away() const { return turned_away_.load(); }
  [[nodiscard]] int passed_through() const { return passed_through_.load(); }

 private:
  void serve() {
    std::vector<std::jthread> pumps;
    for (;;) {
      const int client = display_.accept();
      if (client < 0) break;  // shut down
      if (turned_away_.load() < turn_away_) {
        // After the client's greeting, so that it reads the close rather than writing into it;
        // counted before the close, which the client may act on before this thread goes on.
        char greeting[256];
        (void)::read(client, greeting, sizeof greeting);
        ++turned_away_;
        ::close(client);
        continue;
      }
      ++passed_through_;
      pumps.emplace_back([this, client] { pass_through(client, listen_on(server_path_, true)); });
    }
  }

  static void pass_through(int client, int server) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    while (server >= 0 && ::poll(fds, 2, -1) > 0) {
      const int from = (fds[0].revents != 0) ? 0 : 1;
      const ssize_t n = ::read(fds[from].fd, buffer, sizeof buffer);
      if (n <= 0 || ::send(fds[1 - from].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(client);
    if (server >= 0) ::close(server);
  }

  int turn_away_;
  std::atomic<int> turned_away_{0};
  std::atomic<int> passed_through_{0};
  std::string server_path_;
  OwnDisplay display_;
};

// A clock on which the pauses between a reading's tries go to `pauses`, and the reading's wait
// for the open does not run out while the tries go on, however slow they are.
std::shared_ptr<fixture::FakeClock> clock_for_tries(std::vector<std::chrono::nanoseconds>& pauses) {
  auto clock = std::make_shared<fixture::FakeClock>();
  clock->during_sleep([&pauses](std::chrono::nanoseconds pause) { pauses.push_back(pause); });
  clock->during_stoppable_sleep([](std::chrono::nanoseconds, const std::atomic<bool>& woken) {
    while (!woken.load()) std::this_thread::yield();
  });
  return clock;
}

// An X server of the test's own that goes away in the middle of every open: after the client's
// greeting, before its answer (`answers` < 0), or after answering the greeting and the first
// `answers` of the requests that XOpenDisplay makes before it returns.
class VanishingServer {
 public:
  explicit VanishingServer(int answers) : answers_(answers) { display_.serve_with([this] { serve(); }); }

  [[nodiscard]] const std::string& name() const { return display_.name(); }
  // Connections ended so far.
  [[nodiscard]] int ended() const { return ended_.load(); }

 private:
  static bool read_exactly(int fd, unsigned char* to, std::size_t n) {
    for (std::size_t at = 0; at < n;) {
      const ssize_t got = ::read(fd, to + at, n - at);
      if (got <= 0) return false;
      at += static_cast<std::size_t>(got);
    }
    return true;
  }
  static void put16(std::vector<unsigned char>& to, unsigned v) {
    to.push_back(static_cast<unsigned char>(v & 0xFF));
    to.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
  }
  static void put32(std::vector<unsigned char>& to, unsigned long v) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
  }

  // The answer to a greeting: one 1280 x 1024 screen of depth 24 with one visual.
  static std::vector<unsigned char> accepted() {
    std::vector<unsigned char> body;
    put32(body, 1);                                     // release
    put32(body, 0x00200000);                            // resource id base
    put32(body, 0x001FFFFF);                            // resource id mask
    put32(body, 0);                                     // motion buffer
    put16(body, 4);                                     // vendor length
    put16(body, 65535);                                 // largest request
    body.insert(body.end(), {1, 1, 0, 0, 32, 32, 8, 255, 0, 0, 0, 0});  // screens, formats, orders, keycodes
    body.insert(body.end(), {'t', 'e', 's', 't'});
    body.insert(body.end(), {24, 32, 32, 0, 0, 0, 0, 0});  // the pixmap format
    put32(body, 0x100);                                 // root window
    put32(body, 0x20);                                  // colormap
    put32(body, 0xFFFFFF);
    put32(body, 0);
    put32(body, 0);                                     // input masks
    for (unsigned v : {1280u, 1024u, 300u, 240u, 1u, 1u}) put16(body, v);
    put32(body, 0x21);                                  // root visual
    body.insert(body.end(), {0, 0, 24, 1});             // backing stores, save unders, depth, depths
    body.insert(body.end(), {24, 0});
    put16(body, 1);                                     // visuals of the depth
    put32(body, 0);
    put32(body, 0x21);
    body.insert(body.end(), {4, 8});                    // TrueColor, 8 bits
    put16(body, 256);
    for (unsigned long mask : {0xFF0000ul, 0xFF00ul, 0xFFul, 0ul}) put32(body, mask);
    std::vector<unsigned char> out{1, 0};
    put16(out, 11);
    put16(out, 0);
    put16(out, static_cast<unsigned>(body.size() / 4));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  void serve() {
    for (;;) {
      const int client = display_.accept();
      if (client < 0) break;  // shut down
      talk(client);
      ++ended_;
      ::close(client);
    }
  }

  void talk(int client) const {
    unsigned char head[12];
    if (!read_exactly(client, head, sizeof head)) return;
    const auto padded = [](unsigned n) { return (n + 3) & ~3u; };
    std::vector<unsigned char> auth(padded(head[6] | (head[7] << 8)) + padded(head[8] | (head[9] << 8)));
    if (!read_exactly(client, auth.data(), auth.size()) || answers_ < 0) return;
    const auto greeting = accepted();
    if (::send(client, greeting.data(), greeting.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting.size())) return;
    unsigned sequence = 0;
    for (int answered = 0;;) {
      unsigned char request[4];
      if (!read_exactly(client, request, sizeof request)) return;
      std::vector<unsigned char> rest(4u * (request[2] | (request[3] << 8)) - 4);
      if (!read_exactly(client, rest.data(), rest.size())) return;
      ++sequence;
      constexpr unsigned char kCreateGc = 55;
      if (request[0] == kCreateGc) continue;  // no reply
      // QueryExtension (nothing is there) and GetProperty (no such property) answer alike; any
      // other request is not expected in an open.
      if (answered == answers_ || (request[0] != 98 && request[0] != 20)) return;
      unsigned char reply[32]{1, 0, static_cast<unsigned char>(sequence & 0xFF),
                              static_cast<unsigned char>((sequence >> 8) & 0xFF)};
      if (::send(client, reply, sizeof reply, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof reply)) return;
      ++answered;
    }
  }

  int answers_;
  std::atomic<int> ended_{0};
  OwnDisplay display_;
};

// Xlib sets a connection's exit handler, which ends the program, at the start of XOpenDisplay,
// and makes three round trips after the greeting before it returns.
TEST(DisplayLayers, AServerThatGoesAwayInTheMiddleOfTheOpenIsARefusedConnection) {
  for (const int answers : {-1, 0, 1, 2}) {
    SCOPED_TRACE(answers);
    const VanishingServer server(answers);
    ASSERT_FALSE(server.name().empty()) << "no free display number";
    const auto before = test::open_descriptors();
    EXPECT_EQ(open_x_display(server.name().c_str()), nullptr);
    // The server may still be closing its end: its count comes after.
    while (server.ended() < 1) std::this_thread::yield();
    // Other tests' helpers may still be closing theirs; none may be new.
    std::vector<int> opened;
    const auto after = test::open_descriptors();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(opened));
    EXPECT_EQ(opened, std::vector<int>{}) << "the connection's socket is closed";

    // A layer tries it four times, with its pauses between the tries, and reads no display.
    std::vector<std::chrono::nanoseconds> pauses;
    const auto clock = clock_for_tries(pauses);
    EXPECT_TRUE(x11_display_layer(server.name(), kX11OpenWait, clock)->read().monitors.empty());
    EXPECT_EQ(server.ended(), 1 + 4);
    EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{20ms, 60ms, 150ms}));
  }
}

TEST(DisplayLayers, AConnectionTurnedAwayIsTriedAgainBeforeTheReadingGivesUp) {
  XvfbServer server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  struct Case {
    int turned_away;
    std::size_t screens;
    std::vector<std::chrono::nanoseconds> pauses;
  };
  // Three tries after the first; a server that turns away all four is not there for this reading.
  for (const Case& c : {Case{1, 1, {20ms}}, Case{3, 1, {20ms, 60ms, 150ms}}, Case{4, 0, {20ms, 60ms, 150ms}}}) {
    SCOPED_TRACE(c.turned_away);
    const CountingDisplay display(server.name(), c.turned_away);
    ASSERT_FALSE(display.name().empty()) << "no free display number";
    std::vector<std::chrono::nanoseconds> pauses;
    const auto clock = clock_for_tries(pauses);
    EXPECT_EQ(x11_display_layer(display.name(), kX11OpenWait, clock)->read().monitors.size(), c.screens);
    EXPECT_EQ(display.turned_away(), c.turned_away);
    EXPECT_EQ(pauses, c.pauses);
  }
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
  errors_elsewhere = 0;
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
  EXPECT_EQ(x11_display_layer(server.name(), kNoHurry)->read().monitors.size(), 1u);
}

int io_errors_elsewhere = 0;
int count_io_error(Display*) {
  ++io_errors_elsewhere;
  return 0;
}
void carry_on(Display*, void*) {}

// A server for the connection being read and one for another connection, and a connection to
// each; the other one lives through its server's end with an exit handler of the test's own.
struct TwoConnections {
  XvfbServer our_server;
  XvfbServer their_server;
  Display* ours = nullptr;
  Display* other = nullptr;

  TwoConnections() {
    if (!available()) return;
    ours = XOpenDisplay(our_server.name().c_str());
    other = XOpenDisplay(their_server.name().c_str());
    if (other != nullptr) XSetIOErrorExitHandler(other, carry_on, nullptr);
  }
  ~TwoConnections() {
    if (other != nullptr) XCloseDisplay(other);
    if (ours != nullptr) XCloseDisplay(ours);
  }
  TwoConnections(const TwoConnections&) = delete;
  TwoConnections& operator=(const TwoConnections&) = delete;

  [[nodiscard]] bool available() const { return !our_server.name().empty() && !their_server.name().empty(); }
};

TEST(DisplayLayers, ABrokenConnectionBeingReadEndsNothingAndOtherConnectionsStillReachTheHandlerInPlace) {
  // Xlib ends the program when a connection breaks, through its default handler and again
  // through the connection's exit handler.
  TwoConnections connections;
  if (!connections.available()) GTEST_SKIP() << "Xvfb is not available";
  auto& [our_server, their_server, ours, other] = connections;
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(other, nullptr);
  io_errors_elsewhere = 0;
  bool lost = false;
  note_connection_lost(ours, &lost);
  const XIOErrorHandler before = XSetIOErrorHandler(count_io_error);
  {
    const XErrorGuard guard(ours);
    // RandR set up on the connection while the server is there, as the readings find it: Xlib
    // sets an extension up from a reply it does not check, garbage once the connection is gone.
    XRRFreeScreenResources(XRRGetScreenResourcesCurrent(ours, DefaultRootWindow(ours)));
    our_server.kill();
    EXPECT_EQ(XRRGetScreenResourcesCurrent(ours, DefaultRootWindow(ours)), nullptr);
    EXPECT_TRUE(lost);
    EXPECT_EQ(io_errors_elsewhere, 0);
    their_server.kill();
    XSync(other, False);
    EXPECT_EQ(io_errors_elsewhere, 1);
  }
  EXPECT_EQ(XSetIOErrorHandler(before), &count_io_error) << "the earlier handler is back";
}

int errors_here = 0;
int count_error_here(Display*, XErrorEvent*) {
  ++errors_here;
  return 0;
}
int io_errors_here = 0;
int count_io_error_here(Display*) {
  ++io_errors_here;
  return 0;
}

TEST(DisplayLayers, ErrorsOnAnotherConnectionWhileOurHandlersGoInReachTheHandlersInPlace) {
  // Ours hand other connections' errors on to the handlers they replaced; an error that came
  // between the swap and the handing on was lost, or went to the handler of an earlier guard.
  TwoConnections connections;
  if (!connections.available()) GTEST_SKIP() << "Xvfb is not available";
  auto& [our_server, their_server, ours, other] = connections;
  ASSERT_NE(ours, nullptr);
  ASSERT_NE(other, nullptr);
  XRRScreenResources* theirs = XRRGetScreenResourcesCurrent(other, DefaultRootWindow(other));
  ASSERT_NE(theirs, nullptr);
  constexpr RROutput kGone = 0x1fffffff;
  // Right after ours go in: an X error on the other connection, then its break.
  int swaps = 0;
  testing::set_after_x_handler_swap([&] {
    if (++swaps == 1) {
      EXPECT_EQ(XRRGetOutputInfo(other, theirs, kGone), nullptr);
    } else {
      their_server.kill();
      XSync(other, False);
    }
  });
  errors_here = 0;
  io_errors_here = 0;
  const XErrorHandler before = XSetErrorHandler(count_error_here);
  const XIOErrorHandler before_io = XSetIOErrorHandler(count_io_error_here);
  { const XErrorGuard guard(ours); }
  testing::set_after_x_handler_swap(nullptr);
  EXPECT_EQ(swaps, 2);
  EXPECT_EQ(errors_here, 1);
  EXPECT_EQ(io_errors_here, 1);
  EXPECT_EQ(XSetIOErrorHandler(before_io), &count_io_error_here) << "the earlier handler is back";
  EXPECT_EQ(XSetErrorHandler(before), &count_error_here) << "the earlier handler is back";
  XRRFreeScreenResources(theirs);
}

TEST(DisplayLayers, AServerThatWentAwayReadsAsNoDisplayAndOneStartedAgainIsSeen) {
  XvfbServer server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  // A reading that waited for the gone server instead of taking its refusal would run into the
  // watchdog.
  const HangWatchdog watchdog("readings of a server that went away", std::chrono::seconds(60));
  const auto layer = x11_display_layer(server.name(), kNoHurry);
  ASSERT_EQ(layer->read().monitors.size(), 1u);  // the connection is kept from here on

  // The kept connection breaks under the next reading: no screens, and the program goes on.
  server.kill();
  EXPECT_TRUE(layer->read().monitors.empty());
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(layer->read().monitors.size(), 1u);

  // Gone and back between two readings: the broken connection is replaced in the same reading.
  ASSERT_TRUE(server.restart());
  EXPECT_EQ(layer->read().monitors.size(), 1u);
}

TEST(DisplayLayers, AServerThatTakesTheConnectionButNeverAnswersHoldsNoReadingForEver) {
  // The system takes the connection while the server is stopped, and Xlib waits for the server's
  // greeting with no time limit.
  XvfbServer server;
  if (server.name().empty()) GTEST_SKIP() << "Xvfb is not available";
  const CountingDisplay display(server.name(), 0);
  ASSERT_FALSE(display.name().empty()) << "no free display number";
  const auto clock = std::make_shared<fixture::FakeClock>();
  const auto layer = x11_display_layer(display.name(), kX11OpenWait, clock);
  server.pause();

  // One reading is held inside its wait while a second one starts, waits out its own time and
  // answers: neither waits behind the other. A second reading that did would never end, and the
  // watchdog would end the test.
  std::atomic<bool> first_held{false};
  std::atomic<bool> second_done{false};
  std::atomic<bool> answering{false};
  std::atomic<std::thread::id> first_id;
  clock->during_stoppable_sleep([&](std::chrono::nanoseconds, const std::atomic<bool>& woken) {
    if (answering.load()) {
      while (!woken.load()) std::this_thread::yield();
    } else if (std::this_thread::get_id() == first_id.load()) {
      first_held = true;
      while (!second_done.load()) std::this_thread::yield();
    }
  });
  const HangWatchdog watchdog("a reading that waited behind another", std::chrono::seconds(60));
  std::atomic<bool> first_empty{false};
  std::thread first([&] {
    first_id = std::this_thread::get_id();
    first_empty = layer->read().monitors.empty();
  });
  while (!first_held.load()) std::this_thread::yield();
  EXPECT_TRUE(layer->read().monitors.empty());
  second_done = true;
  first.join();
  EXPECT_TRUE(first_empty.load());
  EXPECT_TRUE(layer->read().monitors.empty()) << "a later reading does not wait for ever either";
  // Each waited the whole time on the layer's clock, and no longer.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>(3, kX11OpenWait)));

  // The server answers again: the connection that waited for it is taken.
  answering = true;
  server.resume();
  EXPECT_EQ(layer->read().monitors.size(), 1u);
  EXPECT_EQ(display.passed_through(), 1) << "connections made";
  EXPECT_EQ(display.turned_away(), 0);
}

}  // namespace
}  // namespace corbelwick::platform
