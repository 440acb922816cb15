#include "engine/verify.hpp"

#include <cstdint>

#include "assemble.hpp"
#include "engine/journal.hpp"
#include "engine/state.hpp"
#include "in_root.hpp"
#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "staging.hpp"

namespace corbelwick {

Result<std::vector<std::string>> verify_install(const std::filesystem::path& root, const ProgressFn& progress,
                                                const CancelFlag& cancel) {
  if (auto r = recover_journal(root); !r) return fail(r.error());
  auto state = load_installed(root);
  if (!state) return fail(state.error());
  if (!*state) return fail(PatchError::refused("nothing is installed here"));
  const std::vector<FileEntry>& files = (*state)->manifest.files;
  // A build file replaced by a link (or reached through one) is not the file: it is listed,
  // and nothing outside the folder is read.
  auto dir = platform::Dir::open(root);
  if (!dir) return fail(PatchError::io(dir.error()));

  std::uint64_t total = 0;
  for (const FileEntry& f : files) total += f.size;
  std::uint64_t finished = 0;
  std::uint64_t position = 0;
  std::vector<std::string> bad;

  for (const FileEntry& file : files) {
    if (cancel.load(std::memory_order_relaxed)) return fail(PatchError::cancelled());
    auto p = safe_join(root, file.path);
    if (!p) return fail(p.error());
    const auto [is_file, len] = probe_file_len(*dir, file.path);
    if (!is_file || len != file.size) {
      bad.push_back(file.path);
    } else {
      const auto report_verify_progress = [&](std::uint64_t bytes_read) {
        if (progress) progress(Progress{JobPhase::Verifying, finished + bytes_read, total, position, files.size(), file.path});
      };
      auto opened = dir->open_read(file.path);
      if (!opened) return fail(PatchError::io(opened.error()));
      auto digest = hash_file(*opened, report_verify_progress);
      if (!digest) return fail(digest.error());
      if (*digest != file.sha256) bad.push_back(file.path);
    }
    finished += file.size;
    position += 1;
  }
  return bad;
}

}  // namespace corbelwick
