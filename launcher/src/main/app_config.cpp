/*
 * Assembles the shell's start-up context from compile-time constants. build_app_context copies the
 * identity, security policy and updater settings into one value, adds the window description and
 * the page's command permissions from two helpers, and moves the caller's page files in. The
 * window label ties two of these together: the permission set names its window by the same
 * constant that labels it. Compile-time checks stop the build when the version or one of the fixed
 * texts loses its expected shape.
 */
#include "app_config.hpp"

#include "shell/capability.hpp"

namespace corbelwick::launcher {

// A namespace-scope constant has internal linkage by default; extern makes this name refer to a
// definition elsewhere.
extern const std::string_view app_icon_png;  // compiled in from app_icon.png

namespace {

// The version is also read as a semantic version; as a constant it can only be checked here.
constexpr bool is_plain_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    // An empty number fails, as in "1..2" or after the last dot of "1.2.", and so does a leading
    // zero: "0.2.1" passes because its zero stands alone, "01.2.3" does not.
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    ++parts;
    if (i == v.size()) return parts == 3;
    if (v[i] != '.' || parts == 3) return false;
    ++i;
  }
}
static_assert(is_plain_semver(launcher_version_text));
static_assert(app_identifier.size() == 23);

// Ends with a space inside connect-src, so that an origin can be appended as one more allowed
// source.
constexpr std::string_view policy_before_ipc_origin =
    "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
    "script-src 'self'; connect-src ipc: ";

constexpr std::string_view update_feed = "https://dl.corbelwick.games/launcher/latest.json";
static_assert(update_feed.size() == 48);

#ifdef CORBELWICK_UPDATE_PUBLIC_KEY
// A test build's own key, made at test time (CMake option CORBELWICK_UPDATE_PUBLIC_KEY).
constexpr std::string_view update_public_key = CORBELWICK_UPDATE_PUBLIC_KEY;
#else
// Base64 of the two-line minisign public key file of the key that signs launcher updates.
constexpr std::string_view update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEM2QkQ0MkRBMjE2QzU0RkUKUldUK1ZHd2gya0s5"
    "eHRtdGlwY2dQUSthSjJpRHRGTkhPMDZ1SGRvWWc5WmhoTS93c1ZucGdjRkQK";
static_assert(update_public_key.size() == 152);
#endif

// With neither a position nor centring set, the placement is left to the shell. The window opens
// at 980 x 740, may shrink to 760 x 560 and has no maximum.
shell::WindowConfig main_window() {
  shell::WindowConfig w;
  w.label = std::string(main_window_label);
  w.start_page = "index.html";
  w.title = "corbelwick";
  w.inner_size = {980, 740};
  w.min_inner_size = shell::LogicalSize{760, 560};
  w.max_inner_size = std::nullopt;
  w.position = std::nullopt;
  w.centred = false;
  w.theme = shell::Theme::Dark;
  w.background = {12, 15, 14, 255};  // the page's ground colour
  w.create_at_startup = true;
  w.visible = true;
  w.focus_on_open = true;
  w.focusable = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.decorations = true;
  w.shadow = true;
  w.fullscreen = false;
  w.maximized = false;
  w.transparent = false;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.skip_taskbar = false;
  w.content_protected = false;
  w.visible_on_all_workspaces = false;
  w.shell_drop_handling = true;
  w.zoom_hotkeys = false;
  w.private_browsing = false;
  w.browser_extensions = false;
  w.https_local_origin = false;
  w.scripts_disabled = false;
  w.user_agent = std::nullopt;
  w.devtools = std::nullopt;
  return w;
}

shell::Capability page_capability() {
  shell::Capability cap;
  cap.identifier = "default";
  cap.windows = {std::string(main_window_label)};
  cap.commands = shell::core_default_commands();
  // The folder picker and the question box; no save dialog.
  cap.commands.emplace_back("dialog:message");
  cap.commands.emplace_back("dialog:open");
  return cap;
}

}  // namespace

shell::AppContext build_app_context(shell::PageFiles page_files) {
  shell::AppContext ctx;
  ctx.identity = {std::string(product_name), std::string(launcher_version_text),
                  std::string(package_name), std::string(app_identifier)};
  ctx.window = main_window();
  ctx.security_policy = std::string(policy_before_ipc_origin);
  ctx.global_api = true;
  ctx.updater = shell::UpdaterConfig{{std::string(update_feed)},
                                     std::string(update_public_key),
                                     "passive"};
  ctx.capabilities = {page_capability()};
  ctx.icon_png = app_icon_png;
  ctx.page_files = std::move(page_files);
  return ctx;
}

}  // namespace corbelwick::launcher
