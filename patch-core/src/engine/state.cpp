#include "engine/state.hpp"

#include <utility>

#include "platform/files.hpp"
#include "sha256.hpp"
#include "staging.hpp"

namespace corbelwick {

namespace fs = std::filesystem;

fs::path state_dir(const fs::path& root) { return root / kStateDirName; }

std::optional<platform::Dir> open_install_dir(const fs::path& root) {
  auto dir = platform::Dir::open(root);
  if (!dir) return std::nullopt;
  return std::move(*dir);
}

Result<platform::Dir> create_install_dir(const fs::path& root) {
  // The folder itself may be new, or a link the player chose; what lies below it is reached
  // through the handle, never through a link.
  if (auto r = platform::create_directories(root); !r) return fail(PatchError::io(r.error()));
  auto dir = platform::Dir::open(root);
  if (!dir) return fail(PatchError::io(dir.error()));
  return std::move(*dir);
}

Status ensure_install_dir(std::optional<platform::Dir>& dir, const fs::path& root) {
  if (dir) return {};
  auto made = create_install_dir(root);
  if (!made) return fail(std::move(made.error()));
  dir.emplace(std::move(*made));
  return {};
}

Result<std::string> read_installed_manifest(const platform::Dir& root) {
  auto bytes = platform::read_file(root, state_rel("manifest.json.gz"));
  if (!bytes) return fail(PatchError::io(bytes.error()));
  return std::move(*bytes);
}

Result<std::optional<InstalledState>> load_installed(const std::optional<platform::Dir>& root) {
  if (!root) return std::optional<InstalledState>{};  // no folder: nothing installed
  const std::string record_path = state_rel("installed.json");
  // A link in place of the record (or of the state folder) is no record of ours.
  if (auto meta = root->metadata(record_path); !meta || meta->is_link) return std::optional<InstalledState>{};
  auto text = platform::read_file(*root, record_path);
  if (!text) return fail(PatchError::io(text.error()));
  auto record = read_installed(*text);
  if (!record) return fail(PatchError::malformed("installed.json: " + record.error()));
  if (record->schema != kInstalledSchema) {
    return fail(PatchError::malformed("unknown installed schema " + record->schema));
  }
  auto bytes = platform::read_file(*root, state_rel("manifest.json.gz"));
  if (!bytes) return fail(PatchError::io(bytes.error()));
  if (sha256_hex(*bytes) != record->manifestSha256) {
    return fail(PatchError::malformed(
        "the installed manifest does not match installed.json: uninstall and install again"));
  }
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return fail(manifest.error());
  return std::optional<InstalledState>{InstalledState{std::move(*record), std::move(*manifest)}};
}

}  // namespace corbelwick
