#include "platform/spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

extern char** environ;

namespace corbelwick::platform {

namespace fs = std::filesystem;

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  return *this;
}

std::expected<int, SysError> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(from_errno(ECHILD));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::expected<ChildProcess, SysError> spawn_process(const SpawnRequest& request) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return std::unexpected(from_errno(rc));
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(from_errno(rc));
  }
  // The game gets standard input, output and error and nothing else: descriptors of ours that
  // are not close-on-exec (libcurl's connections and wake-up sockets among them) would keep our
  // connections open in the game for as long as it runs.
  int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && request.working_folder)
    rc = posix_spawn_file_actions_addchdir_np(&actions, request.working_folder->c_str());
  // The new program starts with no signal blocked and default handlers, whatever our threads use.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = request.program.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child enters its working folder before it runs the program, so a relative path would be
  // looked up from there; it names the file as seen from our own folder.
  const bool bare = program.find('/') == std::string::npos;
  std::string path = program;
  if (!bare && request.working_folder && request.program.is_relative()) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(request.program, ec);
    if (ec) rc = ec.value();
    path = absolute.string();
  }
  pid_t pid = -1;
  if (rc == 0) {
    // A bare name is looked up in PATH, as the system's own programs are started.
    rc = bare ? posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
              : posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(from_errno(rc));
  return ChildProcess(pid);
}

namespace {

std::atomic<bool> g_force_walk{false};

// Marks every descriptor from `first` to `last` close-on-exec. Marked rather than closed: other
// threads may still be using theirs until the exec, and a number closed under them could be
// reused for a file of someone else's.
void close_at_exec(unsigned first, unsigned last) {
  if (first > last) return;
  if (!g_force_walk.load(std::memory_order_relaxed) && ::close_range(first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 do not know the flag: mark each open descriptor.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    unsigned fd = 0;
    const std::string_view name(entry->d_name);
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec != std::errc() || end != name.data() + name.size() || fd < first || fd > last) continue;
    if (static_cast<int>(fd) == ::dirfd(fds)) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(fds);
}

}  // namespace

SysError exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& set, std::optional<int> keep) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& mine : set) replaced = replaced || std::string_view(mine).starts_with(name);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The new program starts with standard input, output, error and `keep` only.
  constexpr unsigned last = ~0U;
  if (keep && *keep >= 3) {
    close_at_exec(3, static_cast<unsigned>(*keep) - 1);
    close_at_exec(static_cast<unsigned>(*keep) + 1, last);
  } else {
    close_at_exec(3, last);
  }
  ::execve(program.c_str(), args.data(), envp.data());
  return last_error();
}

namespace testing {
void force_descriptor_walk(bool on) { g_force_walk.store(on, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace corbelwick::platform
