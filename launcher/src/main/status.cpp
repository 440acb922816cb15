/*
 * Gathers the page's status reply from the settings, the install record, the job slot and the
 * disk. Folder and channel come from one settings snapshot, so they match each other even if a
 * command changes the settings meanwhile. A part that cannot be read does not stop the reply; it
 * shows up as null or as an error text.
 */
#include "main/status.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/state.hpp"
#include "engine/system.hpp"
#include "main/app_state.hpp"
#include "main/command_support.hpp"
#include "main/settings.hpp"

namespace corbelwick::launcher {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json status_view(AppState& state) {
  const Settings settings = settings_snapshot(state);
  const fs::path root = settings.installDir;
  // Both start as null and at most one is filled; both stay null during a job or when nothing is
  // installed.
  Json installed, installed_error;
  // A running job may be rewriting the install record: it is not read then.
  if (!current_job(state)) {
    auto loaded = load_installed(open_install_dir(root));
    if (!loaded) {
      installed_error = loaded.error().display();
    } else if (*loaded) {
      const InstalledState& s = **loaded;
      // The size is what the manifest lists, not what the disk holds: files of 300 and 700 bytes
      // give 1000.
      std::uint64_t bytes = 0;
      for (const FileEntry& f : s.manifest.files) bytes += f.size;
      installed["buildId"] = s.record.buildId;
      installed["channel"] = s.record.channel;
      installed["installedAt"] = s.record.installedAt;
      installed["files"] = static_cast<std::uint64_t>(s.manifest.files.size());
      installed["bytes"] = bytes;
    }
  }
  const std::string store = store_url(state);
  const auto busy = current_job(state);
  const auto free = free_space(root);

  Json view;
  view["installDir"] = settings.installDir;
  view["defaultInstallDir"] = path_text(default_install_dir());
  view["channel"] = settings.channel;
  view["store"] = store;
  // Compares the address in use, so a setting that spells out the default also counts as default.
  view["storeIsDefault"] = store == kDefaultStoreUrl;
  view["installed"] = std::move(installed);
  view["installedError"] = std::move(installed_error);
  view["busy"] = busy ? Json(job_name(*busy)) : Json();
  view["playing"] = state.playing->load();
  view["launcherVersion"] = state.launcher_version;
  view["launcherNotice"] = nullptr;
  view["platform"] = kPlatform;
  // Null keeps a failed query apart from a full disk's 0.
  view["freeBytes"] = free ? Json(*free) : Json();
  view["trustedKeys"] = static_cast<std::uint64_t>(state.trusted_keys.size());
  view["savedDir"] = path_text(game_saved_dir());
  return view;
}

void status_command(shell::App& app, const shell::Invocation& call) {
  if (auto state = state_for(app, call)) answer(call, status_view(*state));
}

}  // namespace corbelwick::launcher
