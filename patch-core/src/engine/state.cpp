#include "engine/state.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <memory>
#include <thread>
#include <utility>

#include "in_root.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "sha256.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;

class SystemRetryClock final : public RetryClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep(std::chrono::nanoseconds wait) override { std::this_thread::sleep_for(wait); }
};

// A path as its parts, without a trailing empty part, so "a/b/" and "a/b" compare equal.
std::vector<fs::path> parts_of(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& part : p.lexically_normal()) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

RetryClock& system_retry_clock() {
  static SystemRetryClock clock;
  return clock;
}

bool is_retryable_io_error(const platform::SysError& error) {
  // Sharing and Lock are the kinds of the system's sharing-violation and lock-violation codes
  // (32 and 33 on Windows; their stand-ins here), so the kind answers for the code.
  switch (error.kind) {
    case platform::ErrorKind::PermissionDenied:
    case platform::ErrorKind::Sharing:
    case platform::ErrorKind::Lock:
      return true;
    default:
      return false;
  }
}

Status rename_with_retry(const fs::path& from, const fs::path& to, RetryClock& clock) {
  auto r = with_retry(clock, [&] { return platform::move_file_replace(from, to); });
  if (r) return {};
  return fail(PatchError::io(r.error().with_text(from.string() + " -> " + to.string() + ": " + r.error().text)));
}

Status remove_file_with_retry(const fs::path& path, RetryClock& clock) {
  auto r = with_retry(clock, [&] { return platform::delete_file(path); });
  if (r || r.error().kind == platform::ErrorKind::NotFound) return {};
  return fail(PatchError::io(r.error().with_text(path.string() + ": " + r.error().text)));
}

Status rename_with_retry(const platform::Dir& dir, std::string_view from, std::string_view to, RetryClock& clock) {
  auto r = with_retry(clock, [&] { return dir.rename(from, to); });
  if (r) return {};
  return fail(PatchError::io(
      r.error().with_text(dir.path_of(from).string() + " -> " + dir.path_of(to).string() + ": " + r.error().text)));
}

namespace {
// What a deletion below the folder finds: ENOTDIR and ELOOP come from a part on the way that
// is no folder (a link among them), so the path names nothing below the folder.
bool names_nothing_below(const platform::SysError& e) {
  return e.kind == platform::ErrorKind::NotFound || e.code == ENOTDIR || e.code == ELOOP;
}
}  // namespace

Status remove_file_with_retry(const platform::Dir& dir, std::string_view rel, RetryClock& clock) {
  auto r = with_retry(clock, [&]() -> platform::SysStatus {
    auto meta = dir.metadata(rel);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // Only a file of ours is deleted; a link or a special entry put in its place stays.
    if (!meta->is_file && !meta->is_dir) return {};
    return dir.remove_file(rel);
  });
  if (r || names_nothing_below(r.error())) return {};
  return fail(PatchError::io(r.error().with_text(dir.path_of(rel).string() + ": " + r.error().text)));
}

Status write_atomic(const platform::Dir& dir, std::string_view rel, std::string_view bytes, RetryClock& clock,
                    FolderFlush folder) {
  const std::size_t slash = rel.rfind('/');
  std::optional<platform::Dir> made;
  if (slash != std::string_view::npos) {
    auto parent = dir.create_dirs(rel.substr(0, slash));
    if (!parent) return fail(PatchError::io(parent.error()));
    made.emplace(std::move(*parent));
  }
  const platform::Dir& in = made ? *made : dir;
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  const std::string tmp = name + ".tmp";
  {
    // A link left where the temporary goes is replaced, never written through.
    if (auto r = in.remove_if_special(tmp); !r) return fail(PatchError::io(r.error()));
    auto file = in.create(tmp);
    if (!file) return fail(PatchError::io(file.error()));
    if (auto r = file->write_all(bytes); !r) return fail(PatchError::io(r.error()));
    if (auto r = file->flush(); !r) return fail(PatchError::io(r.error()));
    if (auto r = file->close(); !r) return fail(PatchError::io(r.error()));
  }
  if (auto r = rename_with_retry(in, tmp, name, clock); !r) return r;
  if (folder == FolderFlush::Yes) (void)in.flush();
  return {};
}

void prune_empty_parents(const platform::Dir& dir, std::string_view removed) {
  std::string_view folder = removed;
  for (;;) {
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string_view::npos) return;  // the root is never removed
    folder = folder.substr(0, slash);
    if (auto r = dir.remove_dir(folder); !r && r.error().kind != platform::ErrorKind::NotFound) return;
  }
}

FileProbe probe_file_len(const platform::Dir& dir, std::string_view rel) {
  auto meta = dir.metadata(rel);
  if (!meta) return FileProbe{false, 0};
  return FileProbe{meta->is_file, meta->len};
}

std::string state_rel(std::string_view name) {
  std::string out(kStateDirName);
  out += '/';
  out += name;
  return out;
}

std::string staging_rel(std::string_view name) { return state_rel("staging/") + std::string(name); }

Status write_atomic(const fs::path& target, std::string_view bytes, RetryClock& clock, FolderFlush folder) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto r = platform::create_directories(parent); !r) return fail(PatchError::io(r.error()));
  }
  fs::path tmp = target;
  tmp += ".tmp";
  {
    auto file = platform::File::create(tmp);
    if (!file) return fail(PatchError::io(file.error()));
    if (auto r = file->write_all(bytes); !r) return fail(PatchError::io(r.error()));
    if (auto r = file->flush(); !r) return fail(PatchError::io(r.error()));
    if (auto r = file->close(); !r) return fail(PatchError::io(r.error()));
  }
  if (auto r = rename_with_retry(tmp, target, clock); !r) return r;
  // The file is in place; a folder that cannot be flushed does not undo that.
  if (folder == FolderFlush::Yes) (void)platform::flush_directory(parent);
  return {};
}

void prune_empty_parents(const fs::path& root, const fs::path& removed) {
  const std::vector<fs::path> root_parts = parts_of(root);
  std::vector<fs::path> folder = parts_of(removed);
  if (folder.empty()) return;
  folder.pop_back();  // the removed file itself
  for (;;) {
    if (folder.size() <= root_parts.size()) return;  // the root, or something above it
    if (!std::equal(root_parts.begin(), root_parts.end(), folder.begin())) return;
    fs::path dir;
    for (const fs::path& part : folder) dir /= part;
    if (auto r = platform::remove_directory(dir); !r) {
      // A folder that is already gone holds nothing: a run cut short between two removals
      // left it so, and its parent may still be empty. Any other failure (not empty, no
      // access) ends the pruning.
      if (r.error().kind != platform::ErrorKind::NotFound) return;
    }
    folder.pop_back();
  }
}

FileProbe probe_file_len(const fs::path& path) {
  auto meta = platform::metadata(path);
  if (!meta) return FileProbe{false, 0};
  return FileProbe{meta->is_file, meta->len};
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

fs::path state_dir(const fs::path& root) { return root / kStateDirName; }

fs::path staging_dir(const fs::path& root) { return state_dir(root) / "staging"; }

Result<std::string> read_installed_manifest(const fs::path& root) {
  auto dir = platform::Dir::open(root);
  if (!dir) return fail(PatchError::io(dir.error()));
  auto bytes = platform::read_file(*dir, state_rel("manifest.json.gz"));
  if (!bytes) return fail(PatchError::io(bytes.error()));
  return std::move(*bytes);
}

Result<std::optional<InstalledState>> load_installed(const fs::path& root) {
  auto dir = platform::Dir::open(root);
  if (!dir) return std::optional<InstalledState>{};  // no folder: nothing installed
  return load_installed(*dir);
}

Result<std::optional<InstalledState>> load_installed(const platform::Dir& root) {
  const std::string record_path = state_rel("installed.json");
  // A link in place of the record (or of the state folder) is no record of ours.
  if (auto meta = root.metadata(record_path); !meta || meta->is_link) return std::optional<InstalledState>{};
  auto text = platform::read_file(root, record_path);
  if (!text) return fail(PatchError::io(text.error()));
  auto record = read_installed(*text);
  if (!record) return fail(PatchError::malformed("installed.json: " + record.error()));
  if (record->schema != kInstalledSchema) {
    return fail(PatchError::malformed("unknown installed schema " + record->schema));
  }
  auto bytes = platform::read_file(root, state_rel("manifest.json.gz"));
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
