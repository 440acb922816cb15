#pragma once
// X errors on one connection of ours, caught for the length of a reading.

// Last: the X headers define macros (None, Status, Bool) that other headers must not see.
#include <X11/Xlib.h>

namespace corbelwick::platform {

// While it lives, an X error on `display` (an output that vanished between two requests, say)
// is passed over and the request that caused it gives nothing, so a reading leaves out only what that
// request would have given. Xlib's own handler would end the program, and a GTK on Wayland puts
// none of its own in front of it. Errors on other connections go to the handler that was in
// place, which comes back when the guard goes. One guard at a time: the readings take turns.
class XErrorGuard {
 public:
  explicit XErrorGuard(Display* display);
  ~XErrorGuard();
  XErrorGuard(const XErrorGuard&) = delete;
  XErrorGuard& operator=(const XErrorGuard&) = delete;

 private:
  XErrorHandler previous_;
};

}  // namespace corbelwick::platform
