#include "x_errors.hpp"

#include <unistd.h>

#include <atomic>
#include <csetjmp>
#include <mutex>

// Xlib's own handlers and the ones in place, which XSetErrorHandler only tells by replacing them.
#include <X11/Xlibint.h>

#include "test_hook.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace corbelwick::platform {

namespace {

// The handlers run on whichever thread's request failed, so their state is shared.
std::atomic<Display*> guarded{nullptr};
std::atomic<XErrorHandler> handed_on{nullptr};
std::atomic<XIOErrorHandler> handed_on_io{nullptr};

// Ours stay in place while a guard or an open needs them.
std::mutex swap_mutex;
int users = 0;              // with swap_mutex held
XErrorHandler previous;     // with swap_mutex held
XIOErrorHandler previous_io;  // with swap_mutex held

detail::TestHook<std::function<void()>> after_swap;

// An open under way on this thread: where a break inside it goes back to.
struct Opening {
  sigjmp_buf back;
  Display* broken = nullptr;
};
thread_local Opening* opening_here = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  if (display == guarded.load() || opening_here != nullptr) return 0;
  const XErrorHandler next = handed_on.load();
  return next != nullptr ? next(display, event) : 0;
}

// Xlib calls this first when a connection breaks, then the connection's exit handler. Its own
// default reports the break and ends the program.
int on_io_error(Display* display) {
  // Inside XOpenDisplay the connection still has Xlib's exit handler, which ends the program
  // once this returns: back to the open instead, past Xlib's frames. Xlib has let go of the
  // display's lock by now, and the half-open display is not used again.
  if (Opening* opening = opening_here) {
    opening->broken = display;
    siglongjmp(opening->back, 1);
  }
  if (display == guarded.load()) return 0;
  const XIOErrorHandler next = handed_on_io.load();
  return next != nullptr ? next(display) : 0;
}

void mark_lost(Display* /*display*/, void* lost) { *static_cast<bool*>(lost) = true; }

void run_after_swap() {
  if (const auto action = after_swap.get()) (*action)();
}

void take_handlers() {
  const std::lock_guard lock(swap_mutex);
  if (users++ > 0) return;
  // What ours hand on to is published before ours go in: an error on another connection right
  // after the swap must find it. Null there stands for Xlib's own default.
  const XErrorHandler current = _XErrorFunction != nullptr ? _XErrorFunction : _XDefaultError;
  handed_on.store(current);
  previous = XSetErrorHandler(on_error);
  run_after_swap();
  // Someone else's swap in between: theirs is the one in place.
  if (previous != current) handed_on.store(previous);
  const XIOErrorHandler current_io = _XIOErrorFunction != nullptr ? _XIOErrorFunction : _XDefaultIOError;
  handed_on_io.store(current_io);
  previous_io = XSetIOErrorHandler(on_io_error);
  run_after_swap();
  if (previous_io != current_io) handed_on_io.store(previous_io);
}

void give_back_handlers() {
  const std::lock_guard lock(swap_mutex);
  if (--users > 0) return;
  XSetIOErrorHandler(previous_io);
  XSetErrorHandler(previous);
}

struct Handlers {
  Handlers() { take_handlers(); }
  ~Handlers() { give_back_handlers(); }
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;
};

}  // namespace

XErrorGuard::XErrorGuard(Display* display) {
  guarded.store(display);
  take_handlers();
}

XErrorGuard::~XErrorGuard() {
  give_back_handlers();
  guarded.store(nullptr);
}

Display* open_x_display(const char* name) {
  const Handlers handlers;
  // Static storage, so that nothing sigsetjmp's caller keeps is touched after the jump.
  thread_local Opening opening;
  thread_local Display* opened = nullptr;
  opened = nullptr;
  opening.broken = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  // What a half-open display leaves (below) is left on purpose; an open display is closed
  // through Xlib, which frees all of it.
  __lsan_disable();
#endif
  if (sigsetjmp(opening.back, 0) == 0) {
    opening_here = &opening;
    opened = XOpenDisplay(name);
  }
  opening_here = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  __lsan_enable();
#endif
  // The half-open display cannot be closed through Xlib, which would use the broken connection
  // again, nor freed where the open stopped at an unknown point: its socket is closed by hand and
  // the rest (some 40 KiB) is left, once per server that went away in the middle of an open.
  if (opening.broken != nullptr && ConnectionNumber(opening.broken) >= 0) ::close(ConnectionNumber(opening.broken));
  return opened;
}

void note_connection_lost(Display* display, bool* lost) { XSetIOErrorExitHandler(display, mark_lost, lost); }

namespace testing {

void set_after_x_handler_swap(std::function<void()> action) {
  if (action) {
    after_swap.set(std::move(action));
  } else {
    after_swap.clear();
  }
}

}  // namespace testing

}  // namespace corbelwick::platform
