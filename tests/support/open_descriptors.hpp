#pragma once
// The descriptors a process holds, for tests and their stand-in programs that show what a
// started program inherits. Header-only, like temp_dir.hpp.

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace corbelwick::test {

// This process's open descriptors, in order (the listing's own left out).
inline std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace corbelwick::test
