#pragma once
// A virtual X server for tests that read displays. Header-only, so that the platform layer's
// tests can use it without the rest of the test-support library.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

extern char** environ;

namespace corbelwick::test {

// Xvfb with one 1280 x 1024 screen on a display number of its own; name() is empty where Xvfb is
// not installed or did not come up, and the test skips.
//
// The number stays reserved for the helper's whole life, also while its server is killed: test
// programs run side by side, and a server that picked the first free number would take the one
// a killed server left, so that a reading meant to find no server would find another test's,
// and the restart would find its display taken.
class XvfbServer {
 public:
  // By default the server never resets. An X server's own default is to reset whenever its last
  // client leaves, and to turn away whoever connects meanwhile: as a server started for one
  // program does.
  enum class Reset { Never, WhenIdle };

  explicit XvfbServer(Reset reset = Reset::Never) : reset_(reset) {
    if (::access(kXvfb, X_OK) != 0) return;
    // Numbers far above those that servers picking the first free one reach (xvfb-run counts up
    // from 99), spread by process so that programs started together seldom try the same ones.
    // A number some other server holds makes Xvfb give up at once; the next one is tried.
    const int first = 1000 + static_cast<int>(::getpid() % 1000);
    for (int n = first, started = 0; n < first + 1000 && started < 8; ++n) {
      if (!reserve(n)) continue;
      ++started;
      start(":" + std::to_string(n));
      if (!name_.empty()) return;
      release();
    }
  }
  ~XvfbServer() {
    stop(SIGTERM);
    release();
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // Ends the server (SIGKILL: as a crash, with no goodbye to its clients). The name stays
  // reserved, so that a new server can be started on the same display.
  void kill() { stop(SIGKILL); }
  // A new server on the display of the last one; false when it did not come up.
  bool restart() {
    stop(SIGKILL);
    if (name_.empty()) return false;
    start(name_);
    return pid_ > 0 && !name_.empty();
  }
  // A server that stops answering while its socket still takes connections.
  void pause() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

 private:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";

  // A display number held by this process alone among the helpers: an abstract socket name,
  // which the system frees when the process ends however it ends.
  bool reserve(int number) {
    const std::string name = "corbelwick-test-display-" + std::to_string(number);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path + 1, sizeof addr.sun_path - 1);
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    reservation_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reservation_ >= 0 && ::bind(reservation_, reinterpret_cast<sockaddr*>(&addr), size) == 0) return true;
    release();
    return false;
  }
  void release() {
    if (reservation_ >= 0) ::close(reservation_);
    reservation_ = -1;
  }

  // Starts Xvfb on `display` (":1234") and waits until it takes connections; name_ is empty
  // when it did not come up.
  void start(std::string display) {
    name_.clear();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Neither output stays tied to the test's own: a test that dies must not leave its runner
    // waiting on a server that holds them open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", display, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                                  "tcp"};
    if (reset_ == Reset::Never) args.emplace_back("-noreset");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, kXvfb, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    // The server writes its display number once it accepts connections. The bound only ends a
    // hang: a server that comes up late must not turn a test into a skip (or a failed restart),
    // and a loaded machine with sanitizer builds beside it takes seconds to start one.
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline && ::poll(&pfd, 1, 1000) >= 0) {
      char c = 0;
      if ((pfd.revents & (POLLIN | POLLHUP)) == 0) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop(SIGKILL);
      return;
    }
    name_ = ":" + number;
  }

  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a paused server would not see a SIGTERM
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  Reset reset_;
  pid_t pid_ = 0;
  int reservation_ = -1;
  std::string name_;
};

}  // namespace corbelwick::test
