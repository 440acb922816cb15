#pragma once
// How the platform opens files, shared by the path-based opens and the opens below a Dir.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

#include "platform/files.hpp"

namespace corbelwick::platform::detail {

// openat, close-on-exec, tried again when a signal interrupts it; AT_FDCWD for a plain path.
inline int open_at(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `name` relative to `dirfd` (AT_FDCWD for a plain path) with `flags` when it is a regular
// file. Anything else is refused before it is opened for reading or writing (opening a device can
// act on it, opening a pipe without a writer waits for ever) and again after the open, in case it
// was swapped in between: a folder with EISDIR, a pipe, device or socket with EINVAL, both of the
// kind NotRegular. The open never waits and never takes a terminal. With `follow` false a link is
// refused with ELOOP; with O_CREAT a missing file is created.
SysResult<OwnedFd> open_regular(int dirfd, const char* name, int flags, mode_t mode, bool follow);

}  // namespace corbelwick::platform::detail
