/*
 * Turns an errno value into a SysError with a coarse kind, the number itself and a readable
 * message.
 */
#include "platform/sys_error.hpp"

#include <cerrno>
#include <cstring>

namespace corbelwick::platform {

SysError from_errno(int err) {
  ErrorKind kind = ErrorKind::Other;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::PermissionDenied;
      break;
    case EEXIST:
      kind = ErrorKind::AlreadyExists;
      break;
    case EBUSY:
      kind = ErrorKind::Sharing;
      break;
    case ETXTBSY:
      kind = ErrorKind::Lock;
      break;
    // Other codes keep ErrorKind::Other; the number still tells them apart.
    default:
      break;
  }
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form: returns the text to use
  return SysError{kind, err, std::string(text) + " (os error " + std::to_string(err) + ")"};
}

// Call this straight after the failure, since a later call may overwrite errno.
SysError last_error() { return from_errno(errno); }

}  // namespace corbelwick::platform
