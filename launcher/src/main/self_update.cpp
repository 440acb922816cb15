#include "main/self_update.hpp"

#include <mutex>
#include <optional>

#include "main/app_state.hpp"
#include "main/command_support.hpp"

namespace corbelwick::launcher {

namespace fs = std::filesystem;

namespace {

std::expected<shell::Updater, std::string> build_updater(const std::optional<shell::UpdaterConfig>& config,
                                                         std::string_view version, const SelfUpdateHooks& hooks) {
  if (!config) return std::unexpected(std::string("the update service is not configured"));
  return shell::Updater::build(*config, version, hooks.program, hooks.user_agent);
}

}  // namespace

nlohmann::ordered_json launcher_update_json(const shell::UpdateOffer& offer) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = offer.version;
  out["notes"] = offer.notes ? nlohmann::ordered_json(*offer.notes) : nlohmann::ordered_json(nullptr);
  return out;
}

std::expected<nlohmann::ordered_json, std::string> launcher_update_check(
    const std::optional<shell::UpdaterConfig>& config, std::string_view version, const SelfUpdateHooks& hooks) {
  // A build without an update key offers nothing and asks nobody.
  if (!config || config->public_key.empty()) return nlohmann::ordered_json();
  auto updater = build_updater(config, version, hooks);
  if (!updater) return std::unexpected(updater.error());
  auto offer = updater->check();
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return nlohmann::ordered_json();
  return launcher_update_json(**offer);
}

std::expected<void, std::string> launcher_update_install(AppState& state,
                                                         const std::optional<shell::UpdaterConfig>& config,
                                                         std::string_view version, const SelfUpdateHooks& hooks) {
  // The game may play on: it is a process of its own, and the new launcher finds it at start-up.
  if (current_job(state)) return std::unexpected(std::string(kWaitForTask));
  // Held from the last test of the slot, right before the program file is replaced, until the
  // restart ends this process: a job started during the download would be cut off by the
  // restart, and one asked for after that test waits for the restart instead of starting.
  std::unique_lock<std::mutex> slot;
  std::optional<shell::InstalledUpdate> installed;
  fs::path program;
  {
    auto updater = build_updater(config, version, hooks);
    if (!updater) return std::unexpected(updater.error());
    // The install's own slot is taken before the feed is read: a second install asked for
    // meanwhile is refused at once instead of reading the feed too.
    auto claimed = shell::InstalledUpdate::claim();
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    auto offer = updater->check();
    if (!offer) return std::unexpected(offer.error());
    if (!*offer) return std::unexpected(std::string(kNoLauncherUpdate));
    auto done = updater->download_and_install(std::move(*claimed), **offer, [&]() -> std::expected<void, std::string> {
      slot = hold_job_slot(state);
      if (!state.current_job) return {};
      slot.unlock();
      return std::unexpected(std::string(kWaitForTask));
    });
    if (!done) return std::unexpected(done.error());
    // Keeps a second install out until the restart has replaced this process.
    installed.emplace(std::move(*done));
    program = updater->program();
  }
  // The updater and its HTTP client are gone by now, and with them their connections.
  return std::unexpected(hooks.restart(program));
}

void launcher_update_check_command(shell::App& app, const shell::Invocation& call) {
  const auto& ctx = app.context();
  SelfUpdateHooks hooks;
  if (const auto state = app.state<AppState>()) {
    hooks.user_agent = user_agent(*state);
    hooks.program = state->update_program;
  }
  answer(call, launcher_update_check(ctx.updater, ctx.identity.version, hooks));
}

void launcher_update_install_command(shell::App& app, const shell::Invocation& call) {
  auto state = state_for(app, call);
  if (!state) return;
  const auto& ctx = app.context();
  SelfUpdateHooks hooks;
  hooks.user_agent = user_agent(*state);
  hooks.program = state->update_program;
  auto installed = launcher_update_install(*state, ctx.updater, ctx.identity.version, hooks);
  // Only a failure comes back here; a successful install has restarted the program.
  call.responder.reject(installed ? std::string("the launcher did not restart") : std::move(installed.error()));
}

}  // namespace corbelwick::launcher
