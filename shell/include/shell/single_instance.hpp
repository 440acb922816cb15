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

// Takes the instance lock, or hands `mine` to the instance that holds it.
std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, std::string>
acquire_instance(std::string_view identifier, const InstanceMessage& mine);

}  // namespace corbelwick::shell
