#pragma once
// A virtual X server for tests that read displays. Header-only, so that the platform layer's
// tests can use it without the rest of the test-support library.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace corbelwick::test {

// Xvfb with one 1280 x 1024 screen on a display number it picks itself; name() is empty where
// Xvfb is not installed or did not come up, and the test skips.
class XvfbServer {
 public:
  // By default the server never resets. An X server's own default is to reset whenever its last
  // client leaves, and to turn away whoever connects meanwhile: as a server started for one
  // program does.
  enum class Reset { Never, WhenIdle };

  explicit XvfbServer(Reset reset = Reset::Never) : reset_(reset) { start({}); }
  ~XvfbServer() { stop(SIGTERM); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // Ends the server (SIGKILL: as a crash, with no goodbye to its clients). The name stays, so
  // that a new server can be started on the same display.
  void kill() { stop(SIGKILL); }
  // A new server on the display of the last one; false when it did not come up.
  bool restart() {
    stop(SIGKILL);
    start(name_);
    return pid_ > 0 && !name_.empty();
  }
  // A server that stops answering while its socket still takes connections.
  void pause() const { ::kill(pid_, SIGSTOP); }
  void resume() const { ::kill(pid_, SIGCONT); }

 private:
  void start(std::string display) {
    const char* xvfb = "/usr/bin/Xvfb";
    if (::access(xvfb, X_OK) != 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // Neither output stays tied to the test's own: a test that dies must not leave its runner
    // waiting on a server that holds them open.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    if (reset_ == Reset::Never) args.emplace_back("-noreset");
    if (!display.empty()) args.insert(args.begin() + 1, display);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, xvfb, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = 0;
      ::close(fds[0]);
      return;
    }
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && ::poll(&pfd, 1, 1000) >= 0) {
      char c = 0;
      if ((pfd.revents & (POLLIN | POLLHUP)) == 0) continue;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    name_ = number.empty() ? std::string() : ":" + number;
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
  std::string name_;
};

}  // namespace corbelwick::test
