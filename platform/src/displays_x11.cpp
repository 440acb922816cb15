// The displays of an X server through XRandR. Each reading opens its own connection; the
// readings of the process still take turns (see read_x11).

#include "platform/displays.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

// Last: the X headers define macros (None, Status, Bool) that other headers must not see.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "x_errors.hpp"

namespace corbelwick::platform {

namespace {

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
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

DisplayConfig read_x11(const char* display_name) {
  // Xlib and its extension libraries keep per-connection records in lists shared by the whole
  // process; connections opened and closed on two threads at once corrupt them and bring the
  // program down. Two display commands may read at the same time, so one reading runs at a time.
  static std::mutex one_at_a_time;
  const std::lock_guard turn(one_at_a_time);
  DisplayConfig out;
  out.paths.emplace();
  const std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(display_name));
  if (!display) return out;
  Display* d = display.get();
  const XErrorGuard errors(d);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Current screen resources and the primary output need RandR 1.3.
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

class X11DisplayLayer final : public DisplayLayer {
 public:
  explicit X11DisplayLayer(std::optional<std::string> name) : name_(std::move(name)) {}
  [[nodiscard]] DisplayConfig read() const override { return read_x11(name_ ? name_->c_str() : nullptr); }

 private:
  std::optional<std::string> name_;
};

}  // namespace

const DisplayLayer& system_display_layer() {
  static const X11DisplayLayer layer(std::nullopt);
  return layer;
}

std::unique_ptr<DisplayLayer> x11_display_layer(std::string display_name) {
  return std::make_unique<X11DisplayLayer>(std::move(display_name));
}

}  // namespace corbelwick::platform
