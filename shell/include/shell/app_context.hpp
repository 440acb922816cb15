#pragma once
// Everything the shell needs to know about the application, fixed at build time and handed to the
// shell once at start-up: identity, the window, the page's security policy, the update service's
// settings, which shell commands the page may call, the window icon and the page files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_files.hpp"

namespace corbelwick::shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string identifier;  // reverse-domain name; names the data folder and the instance lock
};

struct LogicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

enum class Theme { System, Light, Dark };

struct WindowConfig {
  std::string label;
  std::string start_page;  // a key of the page files, without the leading slash
  std::string title;
  LogicalSize inner_size;
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<std::pair<int, int>> position;  // none: the window manager places the window
  bool centred = false;
  Theme theme = Theme::System;
  Rgba background;
  // The five settings marked "no effect" have none under GTK 3 and WebKitGTK (the README says why).
  bool create_at_startup = true;  // no effect: the one window is always made at start-up
  bool visible = true;
  bool focus_on_open = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;  // no effect
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;  // no effect
  bool visible_on_all_workspaces = false;
  bool shell_drop_handling = true;  // on: files dropped on the window never reach the page
  bool zoom_hotkeys = false;
  bool private_browsing = false;
  bool browser_extensions = false;  // no effect
  bool https_local_origin = false;  // no effect
  bool scripts_disabled = false;
  std::optional<std::string> user_agent;      // none: the web view's own
  std::optional<bool> devtools;               // none: the shell's own rule
};

// The update service's section: read by the launcher and handed to the update service.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string public_key;  // Base64 of a minisign public key file
  std::string install_mode;
};

// Which shell commands the page may call, and from which windows.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // window labels, matched exactly
  std::vector<std::string> commands;  // shell command names ("family:name")
};

struct AppContext {
  Identity identity;
  WindowConfig window;
  // The page's security policy up to the IPC origin, which the shell appends (it depends on the
  // transport that carries the page's calls).
  std::string security_policy;
  bool global_api = true;  // put the shell's API object into the page before its scripts
  std::optional<UpdaterConfig> updater;
  std::vector<Capability> capabilities;
  std::string_view icon_png;  // compiled-in PNG bytes; empty: no icon
  PageFiles page_files;
};

// The full policy for a page whose calls travel through `ipc_origin`.
inline std::string security_policy_for(const AppContext& ctx, std::string_view ipc_origin) {
  return ctx.security_policy + std::string(ipc_origin);
}

}  // namespace corbelwick::shell
