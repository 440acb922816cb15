/*
 * Resolves paths and measures free disk space through the system, with a hook that lets tests
 * answer the space query instead.
 */
#include "platform/disk.hpp"

#include <sys/statvfs.h>

#include <cstdlib>
#include <memory>

#include "test_hook.hpp"

namespace corbelwick::platform {

namespace {

detail::TestHook<testing::FreeSpaceOverride> g_override;

std::optional<std::expected<std::uint64_t, SysError>> overridden(const std::filesystem::path& path) {
  const auto fn = g_override.get();
  // Nothing here means no hook is set; an error from the hook still counts as an answer.
  if (!fn) return std::nullopt;
  return (*fn)(path);
}

}  // namespace

std::expected<std::filesystem::path, SysError> canonical_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error());
  return std::filesystem::path(resolved.get());
}

std::expected<std::uint64_t, SysError> free_bytes_available(const std::filesystem::path& path) {
  if (auto answer = overridden(path)) return *answer;
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(last_error());
  // Blocks open to unprivileged users times the fragment size: 1000 * 4096 gives 4096000.
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

namespace testing {

void set_free_space_override(FreeSpaceOverride override_fn) { g_override.set(std::move(override_fn)); }

void clear_free_space_override() { g_override.clear(); }

}  // namespace testing

}  // namespace corbelwick::platform
