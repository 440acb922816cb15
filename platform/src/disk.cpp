#include "platform/disk.hpp"

#include <sys/statvfs.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace corbelwick::platform {

namespace {

std::atomic<bool> g_overriding{false};
std::mutex g_override_mutex;
std::shared_ptr<const testing::FreeSpaceOverride> g_override;

std::optional<std::expected<std::uint64_t, SysError>> overridden(const std::filesystem::path& path) {
  if (!g_overriding.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_ptr<const testing::FreeSpaceOverride> fn;
  {
    std::lock_guard lock(g_override_mutex);
    fn = g_override;
  }
  if (!fn || !*fn) return std::nullopt;
  return (*fn)(path);
}

}  // namespace

std::expected<std::filesystem::path, SysError> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(last_error());
  return std::filesystem::path(resolved.get());
}

std::expected<std::uint64_t, SysError> free_bytes_available(const std::filesystem::path& path) {
  if (auto answer = overridden(path)) return *answer;
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

namespace testing {

void set_free_space_override(FreeSpaceOverride override_fn) {
  auto shared = std::make_shared<const FreeSpaceOverride>(std::move(override_fn));
  std::lock_guard lock(g_override_mutex);
  g_override = std::move(shared);
  g_overriding.store(true, std::memory_order_release);
}

void clear_free_space_override() {
  std::lock_guard lock(g_override_mutex);
  g_overriding.store(false, std::memory_order_release);
  g_override.reset();
}

}  // namespace testing

}  // namespace corbelwick::platform
