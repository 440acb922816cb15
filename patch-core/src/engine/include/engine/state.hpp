#pragma once
// The install folder of one job, the install state folder (".corbelwick" under it) and the
// readers of the install record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/durable.hpp"
#include "format/error.hpp"
#include "format/records.hpp"
#include "platform/beneath.hpp"

namespace corbelwick {

inline constexpr std::string_view kStateDirName = ".corbelwick";

// root/.corbelwick
std::filesystem::path state_dir(const std::filesystem::path& root);

// The install folder, opened once for a job or a check (following a link the player chose as
// the folder): every step works below this one handle. nullopt when it cannot be opened, as
// before its first install: nothing is installed there.
std::optional<platform::Dir> open_install_dir(const std::filesystem::path& root);
// The same for an install, which needs the folder: it and its missing parents are made first.
Result<platform::Dir> create_install_dir(const std::filesystem::path& root);
// The job's folder, made now with its parents when the check found none: `dir` is set on
// success, and left as it was if it already held the folder.
Status ensure_install_dir(std::optional<platform::Dir>& dir, const std::filesystem::path& root);

struct InstalledState {
  Installed record;
  Manifest manifest;
};

// nullopt when nothing is installed (no folder, or no install record in it); else the install
// record and the installed build's manifest, whose copy must hash to the record's
// manifestSha256.
Result<std::optional<InstalledState>> load_installed(const std::optional<platform::Dir>& root);

// The bytes of the installed manifest copy, unchecked.
Result<std::string> read_installed_manifest(const platform::Dir& root);

}  // namespace corbelwick
