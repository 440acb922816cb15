#pragma once
// Canonical paths and volume free space.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/sys_error.hpp"

namespace corbelwick::platform {

// Absolute, with every link resolved as the file system resolves it; the path must exist.
std::expected<std::filesystem::path, SysError> canonical_path(const std::filesystem::path& path);

// Bytes that this user may still write on the volume holding `path` (which must exist); honours
// reserved blocks and quotas the way statvfs reports them.
std::expected<std::uint64_t, SysError> free_bytes_available(const std::filesystem::path& path);

}  // namespace corbelwick::platform
