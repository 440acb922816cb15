#include "x_errors.hpp"

#include <atomic>

namespace corbelwick::platform {

namespace {

// The handlers run on whichever thread's request failed, so the guard's state is shared.
std::atomic<Display*> guarded{nullptr};
std::atomic<XErrorHandler> handed_on{nullptr};
std::atomic<XIOErrorHandler> handed_on_io{nullptr};

int on_error(Display* display, XErrorEvent* event) {
  if (display == guarded.load()) return 0;
  const XErrorHandler next = handed_on.load();
  return next != nullptr ? next(display, event) : 0;
}

// Xlib calls this first when a connection breaks, then the connection's exit handler. Its own
// default reports the break and ends the program.
int on_io_error(Display* display) {
  if (display == guarded.load()) return 0;
  const XIOErrorHandler next = handed_on_io.load();
  return next != nullptr ? next(display) : 0;
}

void mark_lost(Display* /*display*/, void* lost) { *static_cast<bool*>(lost) = true; }

}  // namespace

XErrorGuard::XErrorGuard(Display* display) {
  guarded.store(display);
  // Xlib hands back its own default handlers when none was set, so there is always one to call.
  previous_ = XSetErrorHandler(on_error);
  handed_on.store(previous_);
  previous_io_ = XSetIOErrorHandler(on_io_error);
  handed_on_io.store(previous_io_);
}

XErrorGuard::~XErrorGuard() {
  XSetIOErrorHandler(previous_io_);
  XSetErrorHandler(previous_);
  guarded.store(nullptr);
}

void note_connection_lost(Display* display, bool* lost) { XSetIOErrorExitHandler(display, mark_lost, lost); }

}  // namespace corbelwick::platform
