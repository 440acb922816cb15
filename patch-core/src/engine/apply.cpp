#include "engine/apply.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>

#include "assemble.hpp"
#include "commit.hpp"
#include "download.hpp"
#include "engine/state.hpp"
#include "engine/system.hpp"
#include "platform/sys_error.hpp"
#include "staging.hpp"

namespace corbelwick {

Status apply_update(const std::filesystem::path& root, Store& store, const UpdateTarget& target, const Plan& plan,
                    const ApplyOptions& options, const ProgressFn& progress, const CancelFlag& cancel) {
  if (game_is_running(root)) return fail(PatchError::refused("corbelwick is running: close the game first"));
  if (auto r = recover_journal(root); !r) return fail(r.error());

  const std::filesystem::path staging = staging_dir(root);
  for (const char* sub : {"chunks", "files"}) {
    std::error_code ec;
    std::filesystem::create_directories(staging / sub, ec);
    if (ec) return fail(PatchError::io(platform::from_errno(ec.value())));
  }

  auto free = free_space(root);
  if (!free) return fail(free.error());
  if (*free < plan.needBytes) return fail(PatchError::no_space(plan.needBytes, *free));

  const auto workers = static_cast<unsigned>(std::min<std::uint64_t>(options.workers, std::numeric_limits<unsigned>::max()));
  if (auto r = download_chunks(root, store, plan.download, workers, progress, cancel); !r) return r;
  if (auto r = assemble_files(root, store, target.manifest.files, plan, progress, cancel); !r) return r;
  if (cancel.load(std::memory_order_relaxed)) return fail(PatchError::cancelled());

  const std::uint64_t staged = plan.stage.size();
  progress(Progress{JobPhase::Committing, 0, staged, 0, staged, ""});
  return commit_install(root, target, plan, options);
}

}  // namespace corbelwick
