// A stand-in for the game in the launch tests. It appends one JSON line with its arguments,
// working folder and open descriptors to the file named by FAKE_GAME_RECORD. With FAKE_GAME_HOLD
// set it plays a game whose first process hands over to a second one and exits at once: the
// second process runs from the same program file until the file named by FAKE_GAME_HOLD exists.

#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "open_descriptors.hpp"

extern char** environ;

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const char* hold = std::getenv("FAKE_GAME_HOLD");
  const char* role = std::getenv("FAKE_GAME_ROLE");
  if (role != nullptr && std::string(role) == "child") {
    // Bounded, so that a failed test leaves nothing running for long.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (hold != nullptr && !fs::exists(hold) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  }
  if (const char* record = std::getenv("FAKE_GAME_RECORD")) {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    const nlohmann::json line = {{"args", std::vector<std::string>(argv + 1, argv + argc)},
                                 {"cwd", ec ? std::string() : cwd.string()},
                                 {"fds", corbelwick::test::open_descriptors()}};
    std::ofstream(record, std::ios::app) << line.dump() << "\n";
  }
  if (hold != nullptr) {
    ::setenv("FAKE_GAME_ROLE", "child", 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    char* child_argv[] = {const_cast<char*>(self.c_str()), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, child_argv, environ) != 0) return 3;
  }
  return 0;
}
