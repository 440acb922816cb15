#pragma once
// Checking every file of the installed build against the installed manifest.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/job.hpp"
#include "format/error.hpp"

namespace corbelwick {

// Paths of the files that are missing, of another size or of another SHA-256, in manifest
// order; empty when the install is intact. Finishes an interrupted commit first and changes
// nothing else. Looks at `cancel` before every file.
Result<std::vector<std::string>> verify_install(const std::filesystem::path& root, const ProgressFn& progress,
                                                const CancelFlag& cancel);

}  // namespace corbelwick
