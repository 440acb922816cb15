/*
 * Holds the names of the shell's commands, grouped in nine families, and decides whether a window
 * may run a given command. The tables are constant data: core_command_families lends them out as
 * they are, and core_default_commands copies them into one flat list. check_shell_command does not
 * look at the tables; it goes by the capabilities its caller passes, so a name listed here is
 * permitted only once a capability carries it.
 */
#include "shell/capability.hpp"

#include <algorithm>
#include <array>

namespace corbelwick::shell {

namespace {

using namespace std::string_view_literals;

// The array's size is deduced, so a name can be added without changing a count.
constexpr std::array app{
    "app:name"sv, "app:version"sv, "app:identifier"sv, "app:bundle-kind"sv, "app:shell-version"sv,
    "app:register-listener"sv, "app:remove-listener"sv, "app:supports-multiple-windows"sv};
constexpr std::array events{"event:emit"sv, "event:emit-to"sv, "event:listen"sv,
                            "event:unlisten"sv};
constexpr std::array images{"image:from-bytes"sv, "image:from-path"sv, "image:new"sv,
                            "image:rgba"sv, "image:size"sv};
constexpr std::array menus{
    "menu:new"sv, "menu:default"sv, "menu:append"sv, "menu:prepend"sv, "menu:insert"sv,
    "menu:remove"sv, "menu:remove-at"sv, "menu:get"sv, "menu:items"sv, "menu:popup"sv,
    "menu:text"sv, "menu:set-text"sv, "menu:is-enabled"sv, "menu:set-enabled"sv,
    "menu:is-checked"sv, "menu:set-checked"sv, "menu:set-icon"sv, "menu:set-accelerator"sv,
    "menu:set-as-app-menu"sv, "menu:set-as-window-menu"sv, "menu:set-as-window-list-menu"sv,
    "menu:set-as-help-menu"sv};
constexpr std::array paths{"path:resolve-folder"sv, "path:resolve"sv, "path:normalize"sv,
                           "path:join"sv, "path:dirname"sv, "path:extname"sv, "path:basename"sv,
                           "path:is-absolute"sv};
constexpr std::array resources{"resources:close"sv};
constexpr std::array tray{
    "tray:new"sv, "tray:get-by-id"sv, "tray:remove-by-id"sv, "tray:set-icon"sv,
    "tray:set-template-icon"sv, "tray:set-icon-as-template"sv, "tray:set-menu"sv,
    "tray:set-show-menu-on-left-click"sv, "tray:set-temp-folder"sv, "tray:set-title"sv,
    "tray:set-tooltip"sv, "tray:set-visible"sv};
constexpr std::array webview{"webview:list"sv, "webview:position"sv, "webview:size"sv,
                             "webview:toggle-devtools"sv};
constexpr std::array window{
    "window:list"sv, "window:title"sv, "window:theme"sv, "window:scale-factor"sv,
    "window:inner-position"sv, "window:outer-position"sv, "window:inner-size"sv,
    "window:outer-size"sv, "window:cursor-position"sv, "window:available-monitors"sv,
    "window:current-monitor"sv, "window:primary-monitor"sv, "window:monitor-from-point"sv,
    "window:is-always-on-top"sv, "window:is-closable"sv, "window:is-decorated"sv,
    "window:is-enabled"sv, "window:is-focused"sv, "window:is-fullscreen"sv,
    "window:is-maximizable"sv, "window:is-maximized"sv, "window:is-minimizable"sv,
    "window:is-minimized"sv, "window:is-resizable"sv, "window:is-visible"sv,
    "window:activity-name"sv, "window:scene-identifier"sv, "window:toggle-maximize"sv};

// A tenth family needs the 9 raised as well: one entry too many does not compile, while a number
// too high leaves a blank family at the end.
const std::array<CommandFamily, 9> families{{
    {"app", app},
    {"event", events},
    {"image", images},
    {"menu", menus},
    {"path", paths},
    {"resources", resources},
    {"tray", tray},
    {"webview", webview},
    {"window", window},
}};

}  // namespace

// The span points at static data, so it needs no owner.
std::span<const CommandFamily> core_command_families() { return families; }

// Keeps the table order, from "app:name" to "window:toggle-maximize". The dialog commands are in
// no family, so a capability has to name "dialog:open" itself.
std::vector<std::string> core_default_commands() {
  std::vector<std::string> out;
  for (const auto& family : families)
    for (const auto name : family.commands) out.emplace_back(name);
  return out;
}

// Permissions add up over the capabilities, whatever their order; an empty list refuses
// everything.
std::expected<void, std::string> check_shell_command(std::span<const Capability> capabilities,
                                                     std::string_view window_label,
                                                     std::string_view command) {
  for (const auto& cap : capabilities) {
    // Labels are compared whole, without patterns: "main" does not cover "main-2".
    if (std::ranges::find(cap.windows, window_label) == cap.windows.end()) continue;
    // A capability that names the window but not the command does not end the search, since a
    // later one may still grant it.
    if (std::ranges::find(cap.commands, command) != cap.commands.end()) return {};
  }
  return std::unexpected("shell command " + std::string(command) + " is not allowed in window " +
                         std::string(window_label));
}

}  // namespace corbelwick::shell
