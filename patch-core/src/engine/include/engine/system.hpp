#pragma once
// Two questions about the install folder that only the operating system can answer: is the
// game running from it, and how much room is left on its volume.

#include <cstdint>
#include <filesystem>

#include "format/error.hpp"

namespace corbelwick {

// True when a process other than this one runs a program inside `root`. Never fails: a root
// that cannot be resolved gives false.
bool game_is_running(const std::filesystem::path& root);

// Bytes this user may still write on the volume that holds `path`, which need not exist yet:
// the first existing folder above it is measured. Refused when no part of the path exists.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

}  // namespace corbelwick
