#include "engine/durable.hpp"

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/beneath.hpp"
#include "platform/files.hpp"

namespace corbelwick {
namespace {

// What a deletion below the folder finds: ENOTDIR and ELOOP come from a part on the way that
// is no folder (a link among them), so the path names nothing below the folder.
bool names_nothing_below(const platform::SysError& e) {
  return e.kind == platform::ErrorKind::NotFound || e.code == ENOTDIR || e.code == ELOOP;
}

}  // namespace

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

Status rename_with_retry(const platform::Dir& dir, std::string_view from, std::string_view to, platform::Clock& clock) {
  auto r = with_retry(clock, [&] { return dir.rename(from, to); });
  if (r) return {};
  return fail(PatchError::io(
      r.error().with_text(dir.path_of(from).string() + " -> " + dir.path_of(to).string() + ": " + r.error().text)));
}

Status remove_file_with_retry(const platform::Dir& dir, std::string_view rel, platform::Clock& clock) {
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

Status write_atomic(const platform::Dir& dir, std::string_view rel, std::string_view bytes, platform::Clock& clock,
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
  // The file is in place; a folder that cannot be flushed does not undo that.
  if (folder == FolderFlush::Yes) (void)in.flush();
  return {};
}

void prune_empty_parents(const platform::Dir& dir, std::string_view removed) {
  std::string_view folder = removed;
  for (;;) {
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string_view::npos) return;  // the folder itself is never removed
    folder = folder.substr(0, slash);
    // A folder that is already gone holds nothing: a run cut short between two removals left
    // it so, and its parent may still be empty. Any other failure (not empty, no access) ends
    // the pruning.
    if (auto r = dir.remove_dir(folder); !r && r.error().kind != platform::ErrorKind::NotFound) return;
  }
}

}  // namespace corbelwick
