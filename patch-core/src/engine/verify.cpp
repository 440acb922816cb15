/*
 * Compares an install folder with its manifest and returns the paths that differ, in manifest
 * order. verify_install settles the journal, loads the recorded manifest and hands its file list
 * to verify_files, which tries the cheap type and size test before hashing. An empty list means
 * each file matched; an error means the check could not finish.
 */
#include "engine/verify.hpp"

#include <cstdint>

#include "assemble.hpp"
#include "engine/journal.hpp"
#include "engine/state.hpp"
#include "paths/paths.hpp"
#include "staging.hpp"

namespace corbelwick {

Result<std::vector<std::string>> verify_install(const std::optional<platform::Dir>& root, const ProgressFn& progress,
                                                const CancelFlag& cancel) {
  // Recovery comes before the state is loaded, so the check uses the record that recovery leaves
  // behind.
  if (root) {
    if (auto r = recover_journal(*root); !r) return fail(r.error());
  }
  auto state = load_installed(root);
  if (!state) return fail(state.error());
  if (!*state) return fail(PatchError::refused("nothing is installed here"));
  // Dereferencing root here needs load_installed to give no state when root is absent.
  return verify_files(*root, (*state)->manifest.files, progress, cancel);
}

Result<std::vector<std::string>> verify_files(const platform::Dir& root, const std::vector<FileEntry>& files,
                                              const ProgressFn& progress, const CancelFlag& cancel) {
  std::uint64_t total = 0;
  for (const FileEntry& f : files) total += f.size;
  std::uint64_t finished = 0;
  std::uint64_t position = 0;
  std::vector<std::string> bad;

  for (const FileEntry& file : files) {
    // Cancelling is noticed between files only; a file being hashed is read to its end first.
    if (cancel.load(std::memory_order_relaxed)) return fail(PatchError::cancelled());
    auto p = safe_join(root.path(), file.path);
    // The joined path is not used further: the call is here so that a path safe_join rejects ends
    // the whole run.
    if (!p) return fail(p.error());
    // A build file replaced by a link (or reached through one) is not the file: it is listed,
    // and nothing outside the folder is read.
    const auto [is_file, len] = probe_file_len(root, file.path);
    if (!is_file || len != file.size) {
      bad.push_back(file.path);
    } else {
      const auto report_verify_progress = [&](std::uint64_t bytes_read) {
        if (progress) progress(Progress{JobPhase::Verifying, finished + bytes_read, total, position, files.size(), file.path});
      };
      auto opened = root.open_read(file.path);
      if (!opened) return fail(PatchError::io(opened.error()));
      auto digest = hash_file(*opened, report_verify_progress);
      if (!digest) return fail(digest.error());
      if (*digest != file.sha256) bad.push_back(file.path);
    }
    // Bad files count at their manifest size too, so progress still reaches the total.
    finished += file.size;
    position += 1;
  }
  return bad;
}

}  // namespace corbelwick
