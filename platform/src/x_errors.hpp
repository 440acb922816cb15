#pragma once
// X errors on connections of ours: passed over for the length of a reading, and a connection that
// breaks while it is being opened is a failed open.

#include <functional>

// Last: the X headers define macros (None, Status, Bool) that other headers must not see.
#include <X11/Xlib.h>

namespace corbelwick::platform {

// While it lives, an X error on `display` (an output that vanished between two requests, say)
// is passed over and the request that caused it gives nothing, so a reading leaves out only what that
// request would have given. Xlib's own handler would end the program, and a GTK on Wayland puts
// none of its own in front of it. A broken connection (the server went away) is passed over in
// the same way: requests on it give nothing from then on, and the handler set by
// `note_connection_lost` tells the owner. Errors on other connections go to the handlers that
// were in place, which come back when the last guard or open goes. One guard at a time: the
// readings take turns.
class XErrorGuard {
 public:
  explicit XErrorGuard(Display* display);
  ~XErrorGuard();
  XErrorGuard(const XErrorGuard&) = delete;
  XErrorGuard& operator=(const XErrorGuard&) = delete;
};

// XOpenDisplay, where a connection that breaks before the open returns (a server that goes away
// in the middle of the open's own requests) gives null as a refused connection does: Xlib would
// end the program, as the connection has no exit handler of ours yet. X errors in the open are
// passed over. Needs no turn: opens may run beside each other and beside a reading.
Display* open_x_display(const char* name);

// When Xlib finds `display` broken, it sets `*lost` instead of ending the program, as it does
// by default even after a quiet handler. The connection then serves for XCloseDisplay alone.
// `lost` must outlive the connection; it is set on the thread whose request found the break.
void note_connection_lost(Display* display, bool* lost);

namespace testing {

// Runs on the swapping thread right after each of our handlers goes in, while the other is not in
// yet: an error that a test raises there on another connection comes at the worst moment for the
// handing on. Empty: none.
void set_after_x_handler_swap(std::function<void()> action);

}  // namespace testing

}  // namespace corbelwick::platform
