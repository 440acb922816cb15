/*
 * Runs one update from start to finish, returning at the first step that fails. Downloaded chunks
 * land in the staging folders, assembly turns them into whole files there, and only then does the
 * commit get the target and plan. The journal is recovered before anything new is staged.
 */
#include "engine/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "assemble.hpp"
#include "commit.hpp"
#include "download.hpp"
#include "engine/journal.hpp"
#include "engine/system.hpp"
#include "platform/beneath.hpp"
#include "staging.hpp"

namespace corbelwick {

Status apply_update(const platform::Dir& root, Store& store, const UpdateTarget& target, const Plan& plan,
                    const ApplyOptions& options, const ProgressFn& progress, const CancelFlag& cancel) {
  if (game_is_running(root.path())) return fail(PatchError::refused("corbelwick is running: close the game first"));
  if (auto r = recover_journal(root); !r) return fail(r.error());

  // Made below the install folder without passing through a link (one found in the way is
  // replaced).
  for (const char* sub : {"chunks", "files"}) {
    if (auto r = root.create_dirs(staging_rel(sub)); !r) return fail(PatchError::io(r.error()));
  }

  auto free = free_space(root.path());
  if (!free) return fail(free.error());
  // Exactly the needed amount is enough: only a smaller free count is refused.
  if (*free < plan.needBytes) return fail(PatchError::no_space(plan.needBytes, *free));

  // Clamped before narrowing: with a 32-bit unsigned, 4294967296 would otherwise wrap to 0
  // workers.
  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(options.workers, std::numeric_limits<unsigned>::max()));
  if (auto r = download_chunks(root, store, plan.download, workers, progress, cancel); !r) return r;
  if (auto r = assemble_files(root, store, target.manifest.files, plan, progress, cancel); !r) return r;
  // Last look at the flag, as the commit is not given it; assembly may miss a cancel raised during
  // its final file.
  if (cancel.load(std::memory_order_relaxed)) return fail(PatchError::cancelled());

  // In this phase both progress pairs count files, where assembly's first pair counts bytes.
  const std::uint64_t staged = plan.stage.size();
  if (progress) progress(Progress{JobPhase::Committing, 0, staged, 0, staged, ""});
  return commit_install(root, target, plan, options);
}

}  // namespace corbelwick
