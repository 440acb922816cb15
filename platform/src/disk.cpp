#include "platform/disk.hpp"

#include <sys/statvfs.h>

#include <cstdlib>
#include <memory>

namespace corbelwick::platform {

std::expected<std::filesystem::path, SysError> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error());
  return std::filesystem::path(resolved.get());
}

std::expected<std::uint64_t, SysError> free_bytes_available(const std::filesystem::path& path) {
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

}  // namespace corbelwick::platform
