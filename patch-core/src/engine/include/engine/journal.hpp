#pragma once
// The commit's journal: written before the first change to the install folder, so that an
// interrupted commit is finished, never left half done.

#include <filesystem>

#include "format/error.hpp"

namespace corbelwick::platform {
class Dir;
}

namespace corbelwick {

// Finishes an interrupted commit in the install folder. True when there was a journal.
Result<bool> recover_journal(const platform::Dir& root);

// root/.corbelwick/journal.json
std::filesystem::path journal_path(const std::filesystem::path& root);

}  // namespace corbelwick
