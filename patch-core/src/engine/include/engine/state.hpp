#pragma once
// The install state folder (".corbelwick" under the install root) and the readers of the
// install record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/durable.hpp"
#include "format/error.hpp"
#include "format/records.hpp"

namespace corbelwick {

inline constexpr std::string_view kStateDirName = ".corbelwick";

// Removes the folders above a removed file that are now empty, up to but never including the
// root. Never fails.
void prune_empty_parents(const std::filesystem::path& root, const std::filesystem::path& removed);
// The same below an open folder (`removed` relative to it), never the folder itself.
void prune_empty_parents(const platform::Dir& dir, std::string_view removed);

// root/.corbelwick
std::filesystem::path state_dir(const std::filesystem::path& root);

struct InstalledState {
  Installed record;
  Manifest manifest;
};

// nullopt when nothing is installed; else the install record and the installed build's
// manifest, whose copy must hash to the record's manifestSha256.
Result<std::optional<InstalledState>> load_installed(const std::filesystem::path& root);

// The bytes of the installed manifest copy, unchecked.
Result<std::string> read_installed_manifest(const std::filesystem::path& root);

}  // namespace corbelwick
