#pragma once
// Checking every file of the installed build against the installed manifest.

#include <optional>
#include <string>
#include <vector>

#include "engine/job.hpp"
#include "format/error.hpp"
#include "format/records.hpp"
#include "platform/beneath.hpp"

namespace corbelwick {

// Paths of the files that are missing, of another size or of another SHA-256, in manifest
// order; empty when the install is intact. Finishes an interrupted commit first and changes
// nothing else. Looks at `cancel` before every file. `root` is the install folder, nullopt when
// it does not exist (nothing is installed).
Result<std::vector<std::string>> verify_install(const std::optional<platform::Dir>& root, const ProgressFn& progress,
                                                const CancelFlag& cancel);

// The check itself, for a caller that holds the install state already: the paths of `files`
// (the installed manifest's) that do not match what lies below `root`, in their order.
Result<std::vector<std::string>> verify_files(const platform::Dir& root, const std::vector<FileEntry>& files,
                                              const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace corbelwick
