#pragma once
// Building the staged files of an update from their chunks, and the streaming file hash that
// the assembly and the verification share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "format/error.hpp"

namespace corbelwick {

inline constexpr std::size_t kHashReadBuffer = 8 * 1024 * 1024;
inline constexpr std::uint64_t kHashReportStep = 64 * 1024 * 1024;

// Called with the number of bytes read so far: after every 64 MiB and once at the end.
using PositionFn = std::function<void(std::uint64_t)>;

// SHA-256 of the file as 64 lower-case hex digits, or Io.
Result<std::string> hash_file(const std::filesystem::path& path, const PositionFn& on_position);

}  // namespace corbelwick
