// The displays of an X server through XRandR, read on one connection per layer that is opened at
// the first reading and kept; the readings of the process take turns (see x_turn).

#include "platform/displays.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

// Last: the X headers define macros (None, Status, Bool) that other headers must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "x_errors.hpp"

namespace corbelwick::platform {

namespace {

using namespace std::chrono_literals;
struct FreeResources {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct FreeOutput {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct FreeCrtc {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};
struct FreeX {
  void operator()(unsigned char* p) const { XFree(p); }
};
using XData = std::unique_ptr<unsigned char, FreeX>;

std::int32_t clamp32(long long v) {
  return static_cast<std::int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

DisplayRect rect_of(long long x, long long y, long long width, long long height) {
  return {clamp32(x), clamp32(y), clamp32(x + width), clamp32(y + height)};
}

// The current desktop's work area from the window manager, when it publishes one.
std::optional<DisplayRect> read_work_area(Display* d, Window root) {
  const Atom workarea = XInternAtom(d, "_NET_WORKAREA", True);
  if (workarea == None) return std::nullopt;
  long desktop = 0;
  const Atom current = XInternAtom(d, "_NET_CURRENT_DESKTOP", True);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (current != None &&
      XGetWindowProperty(d, root, current, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &raw) ==
          Success) {
    XData data(raw);
    // Format 32 properties come as C longs.
    if (data && format == 32 && count == 1) desktop = reinterpret_cast<const long*>(data.get())[0];
  }
  raw = nullptr;
  if (XGetWindowProperty(d, root, workarea, 0, 4096, False, XA_CARDINAL, &type, &format, &count, &after, &raw) !=
      Success) {
    return std::nullopt;
  }
  XData data(raw);
  if (!data || format != 32 || count < 4) return std::nullopt;
  const auto* values = reinterpret_cast<const long*>(data.get());
  const unsigned long first = (desktop >= 0 && static_cast<unsigned long>(desktop) < count / 4)
                                  ? static_cast<unsigned long>(desktop) * 4
                                  : 0;
  return rect_of(values[first], values[first + 1], values[first + 2], values[first + 3]);
}

// The work area cut to a monitor; the whole monitor when they do not meet.
DisplayRect work_of(const DisplayRect& monitor, const std::optional<DisplayRect>& area) {
  if (!area) return monitor;
  const DisplayRect cut{std::max(monitor.left, area->left), std::max(monitor.top, area->top),
                        std::min(monitor.right, area->right), std::min(monitor.bottom, area->bottom)};
  if (cut.left >= cut.right || cut.top >= cut.bottom) return monitor;
  return cut;
}

struct Edid {
  std::string name;     // the monitor name descriptor, empty when there is none
  std::string product;  // maker's PNP id and product code, as "GSM5B7F"
};

// The monitor name descriptor (tag 0xFC) and the product of a base EDID block.
std::optional<Edid> parse_edid(const unsigned char* p, std::size_t n) {
  static constexpr std::array<unsigned char, 8> kHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (n < 128 || !std::equal(kHeader.begin(), kHeader.end(), p)) return std::nullopt;
  Edid out;
  const unsigned maker = (static_cast<unsigned>(p[8]) << 8) | p[9];
  for (int shift : {10, 5, 0}) {
    const unsigned letter = (maker >> shift) & 0x1F;
    out.product.push_back(letter >= 1 && letter <= 26 ? static_cast<char>('A' + letter - 1) : '?');
  }
  char code[8];
  std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(p[10] | (p[11] << 8)));
  out.product += code;
  for (std::size_t at : {54u, 72u, 90u, 108u}) {
    const unsigned char* desc = p + at;
    if (desc[0] != 0 || desc[1] != 0 || desc[3] != 0xFC) continue;
    std::string name;
    for (std::size_t i = 5; i < 18 && desc[i] != 0x0A; ++i) {
      // The descriptor holds ASCII; anything else is shown as a replacement character.
      if (desc[i] >= 0x20 && desc[i] < 0x7F) {
        name.push_back(static_cast<char>(desc[i]));
      } else {
        name += "\xEF\xBF\xBD";
      }
    }
    while (!name.empty() && name.back() == ' ') name.pop_back();
    out.name = std::move(name);
    break;
  }
  return out;
}

std::optional<Edid> read_edid(Display* d, RROutput output, Atom edid_atom) {
  if (edid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  if (XRRGetOutputProperty(d, output, edid_atom, 0, 64, False, False, AnyPropertyType, &type, &format, &count,
                           &after, &raw) != Success) {
    return std::nullopt;
  }
  XData data(raw);
  if (!data || format != 8) return std::nullopt;
  return parse_edid(data.get(), count);
}

DisplayConfig no_display() {
  DisplayConfig out;
  out.paths.emplace();
  return out;
}

// One reading on an open connection. Taken with the turn held.
DisplayConfig read_x11(Display* d) {
  DisplayConfig out = no_display();
  const XErrorGuard errors(d);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Current screen resources and the primary output need RandR 1.3. The first reading on a
  // connection, just after it opened, sets the extension up: Xlib takes the extension's numbers
  // from a reply it does not check, which is garbage on a connection that broke.
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      (major == 1 && minor < 3)) {
    return out;
  }
  const Window root = DefaultRootWindow(d);
  const std::unique_ptr<XRRScreenResources, FreeResources> resources(XRRGetScreenResourcesCurrent(d, root));
  if (!resources) return out;
  const RROutput primary = XRRGetOutputPrimary(d, root);
  const std::optional<DisplayRect> work_area = read_work_area(d, root);
  const Atom edid_atom = XInternAtom(d, RR_PROPERTY_RANDR_EDID, True);

  const auto find_mode = [&](RRMode id) -> const XRRModeInfo* {
    for (int i = 0; i < resources->nmode; ++i) {
      if (resources->modes[i].id == id) return &resources->modes[i];
    }
    return nullptr;
  };

  bool primary_seen = false;
  for (int i = 0; i < resources->noutput; ++i) {
    const RROutput output = resources->outputs[i];
    const std::unique_ptr<XRROutputInfo, FreeOutput> info(XRRGetOutputInfo(d, resources.get(), output));
    if (!info) continue;
    DisplayAdapter adapter;
    adapter.device.name.assign(info->name, static_cast<std::size_t>(info->nameLen));
    adapter.device.string = adapter.device.name;
    if (info->connection == RR_Disconnected) {
      out.adapters.push_back(std::move(adapter));
      continue;
    }

    std::unique_ptr<XRRCrtcInfo, FreeCrtc> crtc;
    if (info->crtc != None) crtc.reset(XRRGetCrtcInfo(d, resources.get(), info->crtc));
    const bool active = crtc && crtc->mode != None;
    const bool sideways = crtc && (crtc->rotation & (RR_Rotate_90 | RR_Rotate_270)) != 0;

    const std::optional<Edid> edid = read_edid(d, output, edid_atom);
    DisplayDevice monitor;
    monitor.name = adapter.device.name + "/monitor";
    monitor.string = adapter.device.name;
    monitor.state_flags = kDisplayAttached | (active ? kDisplayActive : 0);
    monitor.id = edid ? adapter.device.name + "/" + edid->product : adapter.device.name;
    adapter.monitors.push_back(std::move(monitor));

    // Modes as the output shows them: a turned monitor reports its modes turned too.
    for (int m = 0; m < info->nmode; ++m) {
      if (const XRRModeInfo* mode = find_mode(info->modes[m])) {
        adapter.modes.push_back(sideways ? ModeSize{mode->height, mode->width} : ModeSize{mode->width, mode->height});
      }
    }

    if (active) {
      adapter.device.state_flags |= kDisplayActive;
      if (output == primary) {
        adapter.device.state_flags |= kDisplayPrimary;
        primary_seen = true;
      }
      const DisplayRect rect = rect_of(crtc->x, crtc->y, crtc->width, crtc->height);
      out.monitors.emplace_back(MonitorInfo{adapter.device.name, rect, work_of(rect, work_area)});
      out.paths->push_back(DisplayPath{adapter.device.name, edid ? edid->name : std::string()});
    }
    out.adapters.push_back(std::move(adapter));
  }
  // A server that names no primary output (a virtual one, for instance): the first active
  // output takes the part, as there always is a primary display.
  if (!primary_seen) {
    for (auto& adapter : out.adapters) {
      if ((adapter.device.state_flags & kDisplayActive) != 0) {
        adapter.device.state_flags |= kDisplayPrimary;
        break;
      }
    }
  }
  return out;
}

// Xlib's extension libraries keep their per-connection records in lists shared by the whole
// process, and read them without a lock: a connection closed on one thread while another reads
// corrupts them and brings the program down. Readings and closings therefore take turns across
// the process. Opening takes no turn: it touches none of those lists, and a server that takes
// the connection but never answers would hold the turn for ever.
std::mutex& x_turn() {
  static std::mutex turn;
  return turn;
}

// A server turns connections away for a moment now and then (while it resets, or with its
// queue of new connections full): a failed open is tried again after each of these pauses.
constexpr std::array kOpenRetryPauses{20ms, 60ms, 150ms};

struct Connection {
  explicit Connection(Display* d) : display(d) {}
  Display* display;
  bool lost = false;    // Xlib found it broken; with the turn held, as it is only read then
  bool closed = false;  // with the turn held
};

// With the turn held.
void close_connection(Connection& c) {
  if (c.closed) return;
  // Closing syncs with the server, which may be gone.
  const XErrorGuard errors(c.display);
  XCloseDisplay(c.display);
  c.closed = true;
}

// `turned_away` is called after each try that failed.
template <class OnTurnedAway>
Display* open_display(const std::optional<std::string>& name, Clock& clock, OnTurnedAway turned_away) {
  const char* wanted = name ? name->c_str() : nullptr;
  // No display named, not even by DISPLAY: there is nothing to wait for.
  if (*XDisplayName(wanted) == '\0') return nullptr;
  for (std::size_t tries = 0;; ++tries) {
    if (Display* d = open_x_display(wanted)) return d;
    turned_away();
    if (tries == kOpenRetryPauses.size()) return nullptr;
    clock.sleep(kOpenRetryPauses[tries]);
  }
}

// A layer's connection, shared with an open that may end after the layer.
struct Link {
  struct Opening {
    bool done = false;
    int turned_away = 0;                      // tries that failed so far
    std::vector<std::atomic<bool>*> waiting;  // the readings' wake-up flags, raised when a try ends
  };
  explicit Link(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
  const std::shared_ptr<Clock> clock;
  std::mutex mutex;
  std::shared_ptr<Connection> current;  // the kept connection
  std::shared_ptr<Opening> opening;     // an open under way
  bool abandoned = false;               // the layer is gone
};

// With the link's mutex held.
void wake_waiting(const Link::Opening& opening) {
  for (std::atomic<bool>* flag : opening.waiting) flag->store(true);
}

// Opening has no time limit of its own (Xlib waits for the server's greeting for ever), so it
// runs on a thread of its own that a reading leaves behind after the layer's wait.
void open_for(const std::shared_ptr<Link>& link, const std::shared_ptr<Link::Opening>& opening,
              const std::optional<std::string>& name) {
  const auto turned_away = [&] {
    const std::lock_guard lock(link->mutex);
    ++opening->turned_away;
    wake_waiting(*opening);
  };
  std::shared_ptr<Connection> c;
  if (Display* d = open_display(name, *link->clock, turned_away)) {
    c = std::make_shared<Connection>(d);
    note_connection_lost(d, &c->lost);
  }
  bool kept = false;
  {
    const std::lock_guard lock(link->mutex);
    opening->done = true;
    wake_waiting(*opening);
    link->opening.reset();
    kept = c && !link->abandoned;
    if (kept) link->current = c;
  }
  if (c && !kept) {
    const std::lock_guard turn(x_turn());
    close_connection(*c);
  }
}

class X11DisplayLayer final : public DisplayLayer {
 public:
  X11DisplayLayer(std::optional<std::string> name, std::chrono::milliseconds open_wait, std::shared_ptr<Clock> clock)
      : name_(std::move(name)), open_wait_(open_wait), link_(std::make_shared<Link>(std::move(clock))) {}
  ~X11DisplayLayer() override {
    std::shared_ptr<Connection> c;
    {
      const std::lock_guard lock(link_->mutex);
      link_->abandoned = true;
      c = std::move(link_->current);
    }
    if (c) {
      const std::lock_guard turn(x_turn());
      close_connection(*c);
    }
  }
  X11DisplayLayer(const X11DisplayLayer&) = delete;
  X11DisplayLayer& operator=(const X11DisplayLayer&) = delete;

  [[nodiscard]] DisplayConfig read() const override {
    // A broken connection is dropped and one fresh connection tried at once: the server may
    // have been started again since the last reading.
    for (int round = 0; round < 2; ++round) {
      const std::shared_ptr<Connection> c = connection();
      if (!c) break;
      const std::lock_guard turn(x_turn());
      if (c->closed) continue;  // another reading found it broken while this one waited
      DisplayConfig config = read_x11(c->display);
      if (!c->lost) return config;
      {
        const std::lock_guard lock(link_->mutex);
        if (link_->current == c) link_->current.reset();
      }
      close_connection(*c);
    }
    return no_display();
  }

 private:
  // The kept connection, else the one an open under way (started here when none is) gives
  // before the server has kept it waiting open_wait_ for an answer; none when the open failed
  // or is still waiting.
  [[nodiscard]] std::shared_ptr<Connection> connection() const {
    std::unique_lock lock(link_->mutex);
    if (link_->current) return link_->current;
    if (!link_->opening) {
      auto opening = std::make_shared<Link::Opening>();
      try {
        std::thread(open_for, link_, opening, name_).detach();
      } catch (const std::system_error&) {
        return nullptr;
      }
      link_->opening = std::move(opening);
    }
    const std::shared_ptr<Link::Opening> opening = link_->opening;
    Clock& clock = *link_->clock;
    // The wait runs on the layer's clock and is ended early by the open's thread whenever a try
    // ends (the real clock sees that within 50 ms). It holds no lock, so that another reading
    // waits out its own time beside this one.
    std::atomic<bool> woken{false};
    opening->waiting.push_back(&woken);
    auto deadline = clock.now() + open_wait_;
    int turned_away = opening->turned_away;
    while (!opening->done) {
      if (opening->turned_away != turned_away) {
        // A try ended, if with a refusal: the wait for an answer starts again.
        turned_away = opening->turned_away;
        deadline = clock.now() + open_wait_;
      }
      const auto left = deadline - clock.now();
      if (left <= Clock::time_point::duration::zero()) break;
      woken.store(false);
      lock.unlock();
      clock.sleep(left, &woken);
      lock.lock();
    }
    std::erase(opening->waiting, &woken);
    return link_->current;
  }

  std::optional<std::string> name_;
  std::chrono::milliseconds open_wait_;
  std::shared_ptr<Link> link_;
};

}  // namespace

const DisplayLayer& system_display_layer() {
  // Never destroyed: a reading may still run on the blocking pool while the program ends.
  static const auto* const layer = new X11DisplayLayer(std::nullopt, kX11OpenWait, real_clock());
  return *layer;
}

std::unique_ptr<DisplayLayer> x11_display_layer(std::string display_name, std::chrono::milliseconds open_wait,
                                                std::shared_ptr<Clock> clock) {
  return std::make_unique<X11DisplayLayer>(std::move(display_name), open_wait, std::move(clock));
}

}  // namespace corbelwick::platform
