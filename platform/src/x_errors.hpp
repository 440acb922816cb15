#pragma once
// X errors on one connection of ours, caught for the length of a reading.

// Last: the X headers define macros (None, Status, Bool) that other headers must not see.
#include <X11/Xlib.h>

namespace corbelwick::platform {

// While it lives, an X error on `display` (an output that vanished between two requests, say)
// is passed over and the request that caused it gives nothing, so a reading leaves out only what that
// request would have given. Xlib's own handler would end the program, and a GTK on Wayland puts
// none of its own in front of it. A broken connection (the server went away) is passed over in
// the same way: requests on it give nothing from then on, and the handler set by
// `note_connection_lost` tells the owner. Errors on other connections go to the handlers that
// were in place, which come back when the guard goes. One guard at a time: the readings take
// turns.
class XErrorGuard {
 public:
  explicit XErrorGuard(Display* display);
  ~XErrorGuard();
  XErrorGuard(const XErrorGuard&) = delete;
  XErrorGuard& operator=(const XErrorGuard&) = delete;

 private:
  XErrorHandler previous_;
  XIOErrorHandler previous_io_;
};

// When Xlib finds `display` broken, it sets `*lost` instead of ending the program, as it does
// by default even after a quiet handler. The connection then serves for XCloseDisplay alone.
// `lost` must outlive the connection; it is set on the thread whose request found the break.
void note_connection_lost(Display* display, bool* lost);

}  // namespace corbelwick::platform
