#pragma once
// A scoped fault injector for the file operations, and the errors it gives.

#include <utility>

#include "platform/files.hpp"

namespace corbelwick::fixture {

// Installs a fault injector for the lifetime of the object.
class ScopedFaults {
 public:
  explicit ScopedFaults(platform::testing::FaultInjector injector) {
    platform::testing::set_fault_injector(std::move(injector));
  }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
  ~ScopedFaults() { platform::testing::clear_fault_injector(); }
};

// Errors as the platform reports them for the Windows codes the retry policy names.
inline platform::SysError sharing_violation() {
  return {platform::ErrorKind::Sharing, 32, "the file is used by another process (os error 32)"};
}
inline platform::SysError lock_violation() {
  return {platform::ErrorKind::Lock, 33, "a region of the file is locked (os error 33)"};
}
inline platform::SysError access_denied() {
  return {platform::ErrorKind::PermissionDenied, 5, "access is denied (os error 5)"};
}

}  // namespace corbelwick::fixture
