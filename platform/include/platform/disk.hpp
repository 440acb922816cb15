#pragma once
// Canonical paths and volume free space.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/sys_error.hpp"

namespace corbelwick::platform {

// Absolute, with every link resolved as the file system resolves it; the path must exist.
std::expected<std::filesystem::path, SysError> canonical_path(const std::filesystem::path& path);

// Bytes that this user may still write on the volume holding `path` (which must exist); honours
// reserved blocks and quotas the way statvfs reports them.
std::expected<std::uint64_t, SysError> free_bytes_available(const std::filesystem::path& path);

namespace testing {

// Consulted by free_bytes_available before it asks the system; an answer it gives is the
// result. Off by default (one atomic load). Lets tests run a volume "out of space".
using FreeSpaceOverride =
    std::function<std::optional<std::expected<std::uint64_t, SysError>>(const std::filesystem::path& path)>;

void set_free_space_override(FreeSpaceOverride override_fn);
void clear_free_space_override();

}  // namespace testing

}  // namespace corbelwick::platform
