#pragma once
// The launcher's own update, through the shell's update service: launcher_update_check offers a
// newer launcher from the configured feed, launcher_update_install downloads it, proves its
// signature, puts it in place and restarts into it.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/update_service.hpp"

namespace corbelwick::launcher {

struct AppState;

inline constexpr std::string_view kNoLauncherUpdate = "No launcher update";

// What the commands need beyond the configuration; tests replace the program file and the
// restart.
struct SelfUpdateHooks {
  std::filesystem::path program;  // empty: this process's own program file
  std::string user_agent;
  // Ends this process and starts the program again; returns only on failure, with the reason.
  std::function<std::string(const std::filesystem::path&)> restart = shell::restart_program;
};

// `LauncherUpdate`: "version", then "notes" (null when the feed gives none).
nlohmann::ordered_json launcher_update_json(const shell::UpdateOffer& offer);

// Null when no update key is configured (no request is made) or nothing newer is offered.
std::expected<nlohmann::ordered_json, std::string> launcher_update_check(
    const std::optional<shell::UpdaterConfig>& config, std::string_view version, const SelfUpdateHooks& hooks = {});

// Returns only when something failed, with the message; on success the process restarts.
std::expected<void, std::string> launcher_update_install(AppState& state,
                                                         const std::optional<shell::UpdaterConfig>& config,
                                                         std::string_view version, const SelfUpdateHooks& hooks = {});

// The two commands' bodies for the dispatcher.
void launcher_update_check_command(shell::App& app, const shell::Invocation& call);
void launcher_update_install_command(shell::App& app, const shell::Invocation& call);

}  // namespace corbelwick::launcher
