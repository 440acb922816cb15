#pragma once
// The attached displays, as one reading of the records a screen list is built from: the monitors
// of the desktop with their rectangles, the display paths with the monitors' own names, and the
// display adapter outputs with their state flags, monitor devices and mode lists.
//
// The system layer reads the X server through XRandR: each active output is an adapter output
// with one monitor device; its CRTC gives the monitor rectangle, the desktop's work area cut to
// that rectangle gives the work area, the EDID's monitor name is the friendly name.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace corbelwick::platform {

// State flags of an adapter output and of a monitor device.
inline constexpr std::uint32_t kDisplayActive = 0x1;     // adapter: attached to the desktop; monitor: active
inline constexpr std::uint32_t kDisplayAttached = 0x2;   // monitor: attached
inline constexpr std::uint32_t kDisplayPrimary = 0x4;    // adapter: the primary display
inline constexpr std::uint32_t kDisplayMirroring = 0x8;  // a mirroring pseudo-device, never a screen

// Edges in desktop coordinates; right and bottom are exclusive.
struct DisplayRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

// One monitor of the desktop: the device name of the output that shows it, its rectangle and
// its work area (the rectangle less docks and panels).
struct MonitorInfo {
  std::string device;
  DisplayRect monitor;
  DisplayRect work;
};

// One active display path: the output's device name and the monitor's own name. Either is
// absent when the system could not give it.
struct DisplayPath {
  std::optional<std::string> source_device;
  std::optional<std::string> target_name;
};

// An adapter output or a monitor device.
struct DisplayDevice {
  std::string name;    // device name; an adapter's is the key of the monitor rectangles
  std::string string;  // description
  std::uint32_t state_flags = 0;
  std::string id;      // hardware id; a monitor's identifies the screen
};

struct ModeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ModeSize&, const ModeSize&) = default;
};

struct DisplayAdapter {
  DisplayDevice device;
  std::vector<DisplayDevice> monitors;  // in enumeration order
  std::vector<ModeSize> modes;          // every mode the output reports, duplicates included
};

struct DisplayConfig {
  // In enumeration order; none where the monitor's own record could not be had.
  std::vector<std::optional<MonitorInfo>> monitors;
  // None when the display paths could not be queried (then no monitor has its own name).
  std::optional<std::vector<DisplayPath>> paths;
  // In enumeration order.
  std::vector<DisplayAdapter> adapters;
};

class DisplayLayer {
 public:
  DisplayLayer() = default;
  DisplayLayer(const DisplayLayer&) = delete;
  DisplayLayer& operator=(const DisplayLayer&) = delete;
  virtual ~DisplayLayer() = default;

  // A fresh reading; empty when there is no display. Safe to call from several threads at once.
  [[nodiscard]] virtual DisplayConfig read() const = 0;
};

// How long a reading waits for an X server that takes the connection but does not answer. It
// counts from the reading's start and anew after each failed try: a refusal is an answer, and on
// a busy machine the tries with their pauses may together take longer than the wait.
inline constexpr std::chrono::milliseconds kX11OpenWait{3000};

// The X server named by DISPLAY; empty readings when it is unset or unreachable. A layer reads
// on one connection, opened at its first reading and kept; a connection that breaks (the server
// went away) is opened again at once. A failed open is tried again three times before the
// reading answers no display; a server that does not answer within kX11OpenWait reads as no
// display, and the connection is kept for a later reading when it answers after all.
const DisplayLayer& system_display_layer();

// The X server of the given display name (":3"), for tests that start their own server. A test
// that is not about a server that never answers passes a wait that no busy machine reaches; one
// about the waits (the open wait, the pauses between tries) passes a clock of its own.
std::unique_ptr<DisplayLayer> x11_display_layer(std::string display_name,
                                                std::chrono::milliseconds open_wait = kX11OpenWait,
                                                std::shared_ptr<Clock> clock = real_clock());

// A layer that answers a reading set by its owner (tests).
class FixedDisplayLayer final : public DisplayLayer {
 public:
  explicit FixedDisplayLayer(DisplayConfig config = {}) : config_(std::move(config)) {}
  [[nodiscard]] DisplayConfig read() const override;
  void set(DisplayConfig config);

 private:
  mutable std::mutex mutex_;
  DisplayConfig config_;
};

// The JSON description of a reading, for tests and the test host:
//   {"monitors": [{"device": "D1", "monitor": [l, t, r, b], "work": [l, t, r, b]} or null, ...],
//    "paths": [{"source": "D1" or null, "target": "Name" or null}, ...] or null,
//    "adapters": [{"name": "D1", "string": "...", "flags": 5, "id": "...",
//                  "monitors": [{"name": "...", "string": "...", "flags": 1, "id": "..."}],
//                  "modes": [[w, h], ...]}]}
// Every member may be left out (empty lists, empty texts, flags 0); "paths" left out is an
// empty list, null is a failed query.
std::expected<DisplayConfig, std::string> parse_display_config(std::string_view json_text);

// A layer that reads the description from a file at every reading, so that a test can plug
// and unplug screens by rewriting it. Fails when the file cannot be read or parsed now; a later
// unreadable file reads as no display.
std::expected<std::unique_ptr<DisplayLayer>, std::string> file_display_layer(std::filesystem::path path);

}  // namespace corbelwick::platform
