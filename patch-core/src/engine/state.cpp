#include "engine/state.hpp"

#include <string>
#include <string_view>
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

namespace {

PatchError not_regular(std::string_view name) {
  return PatchError::malformed(std::string(name) + ": not a regular file");
}

// The install writes its state files only by renaming a regular file into place, so anything
// else at their names (a link, whatever it points to, a pipe, a device, a folder) is a damaged
// record. A pipe or a device is refused before it is read: reading one could wait for ever or
// never end.
Result<std::string> read_state_file(const platform::Dir& root, std::string_view name) {
  const std::string rel = state_rel(name);
  if (auto meta = root.metadata(rel); meta && (meta->is_link || !meta->is_file)) return fail(not_regular(name));
  auto bytes = platform::read_file(root, rel);
  if (!bytes && bytes.error().kind == platform::ErrorKind::NotRegular) return fail(not_regular(name));
  if (!bytes) return fail(PatchError::io(std::move(bytes.error())));
  return std::move(*bytes);
}

}  // namespace

Result<std::string> read_installed_manifest(const platform::Dir& root) {
  return read_state_file(root, "manifest.json.gz");
}

Result<std::optional<InstalledState>> load_installed(const std::optional<platform::Dir>& root) {
  if (!root) return std::optional<InstalledState>{};  // no folder: nothing installed
  // No record (or no state folder, or a link in its place) is nothing installed; a record that
  // is there but is not a regular file is a damaged one.
  if (!root->metadata(state_rel("installed.json"))) return std::optional<InstalledState>{};
  auto text = read_state_file(*root, "installed.json");
  if (!text) return fail(std::move(text.error()));
  auto record = read_installed(*text);
  if (!record) return fail(PatchError::malformed("installed.json: " + record.error()));
  if (record->schema != kInstalledSchema) {
    return fail(PatchError::malformed("unknown installed schema " + record->schema));
  }
  auto bytes = read_installed_manifest(*root);
  if (!bytes) return fail(std::move(bytes.error()));
  if (sha256_hex(*bytes) != record->manifestSha256) {
    return fail(PatchError::malformed(
        "the installed manifest does not match installed.json: uninstall and install again"));
  }
  auto manifest = parse_manifest(*bytes);
  if (!manifest) return fail(manifest.error());
  return std::optional<InstalledState>{InstalledState{std::move(*record), std::move(*manifest)}};
}

}  // namespace corbelwick
