#pragma once
// The launcher's application configuration: identity, its one window, the page's security policy,
// the update service's settings and the shell commands the page may call. All of it is fixed at
// build time and handed to the shell once, at start-up.

#include <string_view>

#include "shell/app_context.hpp"
#include "shell/page_files.hpp"

namespace corbelwick::launcher {

inline constexpr std::string_view product_name = "corbelwick Launcher";
inline constexpr std::string_view launcher_version_text = "0.2.1";
inline constexpr std::string_view package_name = "corbelwick-launcher";
// Names the settings folder and the instance lock: a build with another identifier finds neither
// the settings nor a running launcher of this one.
inline constexpr std::string_view app_identifier = "com.corbelwick.launcher";
inline constexpr std::string_view main_window_label = "main";

// The whole context, with the page files that start-up passes in.
shell::AppContext build_app_context(shell::PageFiles page_files);

}  // namespace corbelwick::launcher
