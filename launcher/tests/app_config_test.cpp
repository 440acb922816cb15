/*
 * Builds the launcher's context from the compiled-in page files and compares it with fixed values,
 * from the identity and the window to the capabilities and the pages. Each test calls
 * build_app_context(page_files()) for itself, so no state passes between them. The feed address
 * and the identifier are checked by length, start and end instead of in full. The update key is
 * Base64-decoded twice, first the key file and then the key line inside it.
 */
#include "app_config.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "launcher_page_files.hpp"
#include "shell/capability.hpp"

namespace corbelwick::launcher {
namespace {

// Returns the decoded bytes, or an empty string when OpenSSL refuses the text, which the callers'
// size assertions then catch.
std::string base64_decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts the zero bytes that stand for `=` padding as output, so they are taken
  // off here: 8 characters ending in `==` give n = 6 and 4 real bytes.
  out.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::ranges::count(text, '=')));
  return out;
}

TEST(AppConfig, Identity) {
  const auto ctx = build_app_context(page_files());
  EXPECT_EQ(ctx.identity.product_name, "corbelwick Launcher");
  EXPECT_EQ(ctx.identity.version, "0.2.1");
  EXPECT_EQ(ctx.identity.package_name, "corbelwick-launcher");
  // `com.` is 4 characters and `.launcher` is 9, so 10 are left for the middle part, and exactly
  // two dots mean that it has none of its own.
  EXPECT_EQ(ctx.identity.identifier.size(), 23u);
  EXPECT_TRUE(ctx.identity.identifier.starts_with("com."));
  EXPECT_TRUE(ctx.identity.identifier.ends_with(".launcher"));
  EXPECT_EQ(std::ranges::count(ctx.identity.identifier, '.'), 2);
}

TEST(AppConfig, MainWindow) {
  const auto w = build_app_context(page_files()).window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.start_page, "index.html");
  EXPECT_EQ(w.title, "corbelwick");
  EXPECT_EQ(w.inner_size, (shell::LogicalSize{980, 740}));
  EXPECT_EQ(w.min_inner_size, (shell::LogicalSize{760, 560}));
  EXPECT_FALSE(w.max_inner_size);
  EXPECT_FALSE(w.position);
  EXPECT_FALSE(w.centred);
  EXPECT_EQ(w.theme, shell::Theme::Dark);
  EXPECT_EQ(w.background, (shell::Rgba{12, 15, 14, 255}));
  EXPECT_TRUE(w.visible && w.focus_on_open && w.resizable && w.decorations && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top);
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_TRUE(w.shell_drop_handling);
  EXPECT_FALSE(w.devtools);
  // An ordinary, persistent task-bar window that can take the focus and be captured.
  EXPECT_TRUE(w.create_at_startup && w.focusable && w.maximizable && w.minimizable && w.shadow);
  EXPECT_FALSE(w.always_on_bottom || w.skip_taskbar || w.content_protected || w.visible_on_all_workspaces);
  EXPECT_FALSE(w.private_browsing || w.browser_extensions || w.https_local_origin || w.scripts_disabled);
  EXPECT_FALSE(w.user_agent);
}

TEST(AppConfig, SecurityPolicyEndsWhereTheIpcOriginGoes) {
  const auto ctx = build_app_context(page_files());
  EXPECT_EQ(shell::security_policy_for(ctx, "http://127.0.0.1:4000"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; font-src 'self'; "
            "script-src 'self'; connect-src ipc: http://127.0.0.1:4000");
  EXPECT_TRUE(ctx.global_api);
}

TEST(AppConfig, UpdateServiceSettings) {
  const auto ctx = build_app_context(page_files());
  ASSERT_TRUE(ctx.updater);
  ASSERT_EQ(ctx.updater->endpoints.size(), 1u);
  const auto& feed = ctx.updater->endpoints[0];
  EXPECT_EQ(feed.size(), 48u);
  EXPECT_TRUE(feed.starts_with("https://"));
  EXPECT_TRUE(feed.ends_with("/launcher/latest.json"));
  EXPECT_EQ(ctx.updater->install_mode, "passive");

#ifdef CORBELWICK_UPDATE_PUBLIC_KEY
  // The skip returns from the test here, so a build with its own key still has its feed address
  // and install mode checked, but not the key layout below.
  GTEST_SKIP() << "built with a test key";
#endif
  // A minisign public key file: a comment line ending in the key id, then the key line that
  // carries the algorithm tag, the same key id and the 32-byte Ed25519 key.
  ASSERT_EQ(ctx.updater->public_key.size(), 152u);
  const auto file = base64_decode(ctx.updater->public_key);
  // Two lines of 56 characters, each with its newline: 56 + 1 + 56 + 1 = 114. The fixed offsets
  // below rest on this, so a mismatch has to stop the test.
  ASSERT_EQ(file.size(), 114u);
  const auto newline = file.find('\n');
  ASSERT_EQ(newline, 56u);
  ASSERT_EQ(file.back(), '\n');
  const auto comment = file.substr(0, 56), key_line = file.substr(57, 56);
  EXPECT_TRUE(comment.starts_with("untrusted comment: "));
  const auto key = base64_decode(key_line);
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
  std::string id_hex;
  for (int i = 9; i >= 2; --i) {  // the key id is shown as a little-endian number
    static constexpr char digits[] = "0123456789ABCDEF";
    // Goes through unsigned char because a plain char of 0x80 or more may be negative and would
    // index before the digits.
    const auto b = static_cast<unsigned char>(key[static_cast<std::size_t>(i)]);
    id_hex += digits[b >> 4];
    id_hex += digits[b & 15];
  }
  EXPECT_EQ(comment.substr(40), id_hex);
}

TEST(AppConfig, CapabilityAllowsTheStandardSetAndTwoDialogsInMainOnly) {
  const auto ctx = build_app_context(page_files());
  ASSERT_EQ(ctx.capabilities.size(), 1u);
  const auto& cap = ctx.capabilities[0];
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(cap.commands.size(), 94u);

  std::map<std::string, int> per_family;
  // A command is `family:name`; one without a colon would count whole as a family of its own and
  // fail the comparison.
  for (const auto& c : cap.commands) ++per_family[c.substr(0, c.find(':'))];
  const std::map<std::string, int> expected{{"app", 8},   {"dialog", 2},    {"event", 4},
                                            {"image", 5}, {"menu", 22},     {"path", 8},
                                            {"resources", 1}, {"tray", 12}, {"webview", 4},
                                            {"window", 28}};
  // The ten counts add up to the 94 above, and comparing whole maps also fails on an unexpected
  // family.
  EXPECT_EQ(per_family, expected);

  for (const char* allowed : {"event:listen", "event:unlisten", "dialog:open", "dialog:message"})
    EXPECT_TRUE(shell::check_shell_command(ctx.capabilities, "main", allowed)) << allowed;
  // The first three come from families that do have allowed commands: 28 permitted window commands
  // do not let `window:close` through.
  for (const char* refused : {"dialog:save", "window:set-title", "window:close", "updater:check",
                              "shell:open", "fs:read-file"})
    EXPECT_FALSE(shell::check_shell_command(ctx.capabilities, "main", refused)) << refused;
  EXPECT_FALSE(shell::check_shell_command(ctx.capabilities, "other", "event:listen"));
}

TEST(AppConfig, IconAndPageFilesAreCompiledIn) {
  const auto ctx = build_app_context(page_files());
  EXPECT_TRUE(ctx.icon_png.starts_with("\x89PNG\r\n\x1a\n"));
  std::vector<std::string> paths;
  for (const auto& [key, data] : ctx.page_files.entries()) {
    paths.emplace_back(key);
    EXPECT_TRUE(shell::brotli_decompress(data)) << key;
  }
  // Sorting makes the order of entries() irrelevant. It goes by byte value, so capitals come
  // before small letters: `Jost-OFL.txt` before `corbelwick-logo.png`.
  std::ranges::sort(paths);
  const std::vector<std::string> expected{
      "/app.js", "/assets/Jost-OFL.txt", "/assets/corbelwick-logo.png", "/assets/jost-600.woff2",
      "/assets/jost-800.woff2", "/assets/montserrat-OFL.txt",
      "/assets/montserrat-alternates-800-latin.woff2", "/assets/montserrat-alternates-OFL.txt",
      "/assets/montserrat-latin.woff2", "/index.html", "/style.css"};
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace corbelwick::launcher
