#include "main/update_check.hpp"

#include <limits>

#include "engine/state.hpp"
#include "engine/store.hpp"
#include "format/records.hpp"
#include "main/app_state.hpp"
#include "main/command_support.hpp"
#include "main/settings.hpp"

namespace corbelwick::launcher {

namespace {

// The stable channel file is missing, and the player never picked a channel: only then is beta
// tried instead. A stable build that lacks a manifest or chunk does not count.
bool falls_back_to_beta(const PatchError& error, const Settings& snapshot) {
  const auto* missing = error.get<PatchError::NotFound>();
  return missing != nullptr && missing->key == default_channel_key() && snapshot.channel == "stable" &&
         !snapshot.channelChosen;
}

}  // namespace

std::expected<PreparedUpdate, std::string> map_patch_error_to_string(Result<PreparedUpdate> result) {
  if (!result) return std::unexpected(result.error().display());
  return std::move(*result);
}

nlohmann::ordered_json update_check_json(const PreparedUpdate& prepared, bool channel_fallback) {
  std::uint64_t total = 0;
  for (const auto& file : prepared.manifest.files) {
    // A sum past 64 bits stays at the largest value instead of wrapping to a small one.
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                            : total + file.size;
  }
  const auto& pointer = prepared.pointer;
  const auto& plan = prepared.plan;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["buildId"] = pointer.buildId;
  out["seq"] = pointer.seq;
  out["publishedAt"] = pointer.publishedAt;
  out["notes"] = pointer.notes ? nlohmann::ordered_json(*pointer.notes) : nlohmann::ordered_json(nullptr);
  out["upToDate"] = prepared.upToDate;
  out["installedBuild"] =
      prepared.installed ? nlohmann::ordered_json(prepared.installed->buildId) : nlohmann::ordered_json(nullptr);
  out["totalBytes"] = total;
  out["downloadBytes"] = plan.downloadBytes;
  out["downloadChunks"] = static_cast<std::uint64_t>(plan.download.size());
  out["stageBytes"] = plan.stageBytes;
  out["stageFiles"] = static_cast<std::uint64_t>(plan.stage.size());
  out["reuseBytes"] = plan.reuseBytes;
  out["needBytes"] = plan.needBytes;
  out["channelFallback"] = channel_fallback;
  return out;
}

std::expected<nlohmann::ordered_json, std::string> check_game_update(AppState& state) {
  if (const auto job = current_job(state)) return std::unexpected("busy: " + std::string(job_name(*job)));
  if (state.trusted_keys.empty())
    return std::unexpected(std::string("this launcher build trusts no publishing key yet (patch-core/keys/trusted.json)"));

  const Settings snapshot = settings_snapshot(state);
  auto store = open_build_store(state);
  if (!store) return std::unexpected(store.error().display());
  // Opened once for both channels' checks; before a first install there is no folder.
  const auto root = open_install_dir(snapshot.installDir);

  auto prepared = prepare_update(**store, state.trusted_keys, snapshot.channel, state.launcher_version, root);
  if (prepared) return update_check_json(*prepared, false);
  if (!falls_back_to_beta(prepared.error(), snapshot)) return std::unexpected(prepared.error().display());

  auto beta = map_patch_error_to_string(
      prepare_update(**store, state.trusted_keys, "beta", state.launcher_version, root));
  if (!beta) return std::unexpected(beta.error());
  auto saved = update_settings(state, [&](Settings& fresh) -> std::expected<void, std::string> {
    // A channel the player picked while this check ran stands: the move is only for a player who
    // never picked one. The answer is then the check of the channel it was asked about.
    if (fresh.channelChosen) return std::unexpected(prepared.error().display());
    fresh.channel = "beta";
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return update_check_json(*beta, true);
}

void check_update_command(shell::App& app, const shell::Invocation& call) {
  if (auto state = state_for(app, call)) answer(call, check_game_update(*state));
}

}  // namespace corbelwick::launcher
