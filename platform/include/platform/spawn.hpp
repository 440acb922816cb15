#pragma once
// Starting a program and waiting for it to end: the program, its arguments one by one (no
// command-line quoting is involved) and the working folder it starts in.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/sys_error.hpp"

namespace corbelwick::platform {

struct SpawnRequest {
  std::filesystem::path program;  // a path; a bare name is looked up in PATH
  std::vector<std::string> args;  // after the program's own name
  std::optional<std::filesystem::path> working_folder;  // none: the caller's own
};

// A started process. Dropping it does not stop the process; wait() collects it.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Waits, without a time limit, for the process to end; its exit code, or 128 + the signal
  // that ended it.
  std::expected<int, SysError> wait();

  explicit ChildProcess(pid_t pid) : pid_(pid) {}

 private:
  pid_t pid_ = -1;
};

// Starts the program with standard input, output and error as ours and no other descriptor of
// ours. The error is the system's reason (a missing program, a working folder
// that cannot be entered, ...).
std::expected<ChildProcess, SysError> spawn_process(const SpawnRequest& request);

// Replaces this process with `program`, run with `argv` (its own name first) and this process's
// environment with `set` ("NAME=value" entries) put in place of entries of the same names. The
// program gets standard input, output and error and, when given, the descriptor `keep` (which
// must not be close-on-exec itself); every other descriptor is closed at the exec. Returns only
// when the exec fails, with the reason; descriptors stay open then, but close-on-exec.
SysError exec_program(const std::filesystem::path& program, const std::vector<std::string>& argv,
                      const std::vector<std::string>& set = {}, std::optional<int> keep = std::nullopt);

namespace testing {
// Marks the descriptors one by one from /proc/self/fd, as on a kernel without close_range's
// close-on-exec flag, so tests run both ways.
void force_descriptor_walk(bool on);
}  // namespace testing

}  // namespace corbelwick::platform
