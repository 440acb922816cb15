#pragma once
// Caps the address space a process may use while the object lives, so that a test of a read
// or an allocation that must stay bounded fails on that allocation instead of taking the
// machine's memory, or so that an allocation meant to fail does. Header-only, like
// temp_dir.hpp. The sanitizers reserve far more address space than any such cap allows: tests
// that use one skip under them (kSanitized).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace corbelwick::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

class AddressSpaceCap {
 public:
  // What the process maps now, plus `extra` bytes.
  static AddressSpaceCap above_current(std::uint64_t extra) {
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    return AddressSpaceCap(pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra);
  }
  // At most `total` bytes in all.
  static AddressSpaceCap total(std::uint64_t total) { return AddressSpaceCap(total); }

  ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  explicit AddressSpaceCap(std::uint64_t limit) {
    ::getrlimit(RLIMIT_AS, &saved_);
    rlimit cap = saved_;
    cap.rlim_cur = std::min<rlim_t>(saved_.rlim_max, static_cast<rlim_t>(limit));
    ::setrlimit(RLIMIT_AS, &cap);
  }

  rlimit saved_{};
};

}  // namespace corbelwick::test
