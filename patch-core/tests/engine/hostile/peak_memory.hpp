#pragma once
// The most memory this process held resident over a stretch of code, above what it held when the
// stretch began. Linux keeps the high-water mark (VmHWM) and lets a process reset it to the
// current size through /proc/self/clear_refs, so each measure is of its own stretch alone,
// mallocs, mmaps and library buffers included.

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace corbelwick::test {

// A "Vm...:" line of /proc/self/status, in bytes; nullopt when it cannot be read.
inline std::optional<std::uint64_t> proc_status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) {
      return std::stoull(line.substr(field.size() + 1)) * 1024;  // "VmHWM:   12345 kB"
    }
  }
  return std::nullopt;
}

class PeakMemory {
 public:
  // Resets the high-water mark to the current resident size; false when the system does not let us.
  bool start() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Memory freed earlier but still held by the allocator would be reused unseen.
    ::malloc_trim(0);
#endif
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear) return false;
    base_ = proc_status_bytes("VmRSS");
    return base_.has_value();
  }
  // The growth of the high-water mark since start().
  [[nodiscard]] std::optional<std::uint64_t> growth() const {
    const auto peak = proc_status_bytes("VmHWM");
    if (!peak || !base_) return std::nullopt;
    return *peak > *base_ ? *peak - *base_ : 0;
  }

 private:
  std::optional<std::uint64_t> base_;
};

}  // namespace corbelwick::test
