#pragma once
// Turning an update plan into an installed build: download, assembly, commit.

#include "engine/job.hpp"
#include "engine/plan.hpp"
#include "engine/store.hpp"
#include "format/error.hpp"

namespace corbelwick::platform {
class Dir;
}

namespace corbelwick {

// Refuses while the game runs, finishes an interrupted commit, tests the free space against
// the plan, downloads, assembles and commits, all below the install folder `root`, which its
// caller made (create_install_dir) or found. `cancel` stops the download and the assembly (and
// is looked at once more before the commit); the commit itself cannot be stopped.
Status apply_update(const platform::Dir& root, Store& store, const UpdateTarget& target, const Plan& plan,
                    const ApplyOptions& options, const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace corbelwick
