#include "x_errors.hpp"

#include <atomic>

namespace corbelwick::platform {

namespace {

// The handler runs on whichever thread's request failed, so the guard's state is shared.
std::atomic<Display*> guarded{nullptr};
std::atomic<XErrorHandler> handed_on{nullptr};

int on_error(Display* display, XErrorEvent* event) {
  if (display == guarded.load()) return 0;
  const XErrorHandler next = handed_on.load();
  return next != nullptr ? next(display, event) : 0;
}

}  // namespace

XErrorGuard::XErrorGuard(Display* display) {
  guarded.store(display);
  // Xlib hands back its own default handler when none was set, so there is always one to call.
  previous_ = XSetErrorHandler(on_error);
  handed_on.store(previous_);
}

XErrorGuard::~XErrorGuard() {
  XSetErrorHandler(previous_);
  guarded.store(nullptr);
}

}  // namespace corbelwick::platform
