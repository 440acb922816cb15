#pragma once
// One running instance per user and identifier: the first process holds an flock(2) on a lock file
// and listens on a Unix socket beside it; a later start hands its arguments and working folder
// over that socket and ends.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corbelwick::shell {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid> when that is unset; created 0700 and
// refused when it belongs to someone else.
std::expected<std::filesystem::path, std::string> instance_folder(std::string_view identifier);

// Held by the first instance for as long as it runs.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts accepting hand-overs; `on_message` runs on the server's own thread.
  void start(std::function<void(InstanceMessage)> on_message);

  struct Impl;
  explicit InstanceServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct HandedOver {};

// Takes the instance lock, or hands `mine` to the instance that holds it. A lock handed on by
// exec_with_instance_lock is taken up first, so a restarted program never meets its old self.
std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, std::string>
acquire_instance(std::string_view identifier, const InstanceMessage& mine);

// Names the descriptor of the instance lock that a restarted program inherits.
inline constexpr const char* instance_lock_env = "CORBELWICK_INSTANCE_LOCK_FD";

// Replaces this process with `program` run with `argv` (argv[0] included). The instance lock this
// process holds, if any, stays held across the exec and passes to the new program, so no second
// start can slip in between; it is the only descriptor but standard input, output and error that
// the new program gets. Returns only when the exec fails, with the reason.
std::string exec_with_instance_lock(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace corbelwick::shell
