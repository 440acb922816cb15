#pragma once
// An operating-system error as the rest of the program sees it: its kind (what retry and
// "not found" rules look at), the system code where there was one, and the display text.

#include <optional>
#include <string>

namespace corbelwick::platform {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Sharing,  // another process holds the file (Windows ERROR_SHARING_VIOLATION, 32)
  Lock,     // a locked region is in the way (Windows ERROR_LOCK_VIOLATION, 33)
  NotRegular,  // a folder, pipe, device or socket where only a regular file will do
  Other,
};

struct SysError {
  ErrorKind kind = ErrorKind::Other;
  std::optional<int> code;  // the system's own error number, when it gave one
  std::string text;         // "<system text> (os error N)", or a text with a path in front

  // The same kind under a new text, as when a path is put in front of the system's message.
  [[nodiscard]] SysError with_text(std::string new_text) const {
    return SysError{kind, std::nullopt, std::move(new_text)};
  }
};

// The current thread's errno as a SysError.
SysError last_error();
SysError from_errno(int err);

}  // namespace corbelwick::platform
