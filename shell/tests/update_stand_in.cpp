// Stands in for the launcher in the self-update tests. Started as the old build it updates itself
// from the feed and restarts. The package it installs is a small script that runs this program
// again with --new-build in front of the arguments it was given; the new build takes the
// instance up and writes a report, with the descriptors it was started with.
//
//   update_stand_in [--new-build] <identifier> <report> <feed url> <public key base64> <version>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "open_descriptors.hpp"
#include "shell/single_instance.hpp"
#include "shell/update_service.hpp"

using namespace corbelwick::shell;

namespace {

void write_report(const std::string& path, const nlohmann::json& report) {
  std::ofstream(path + ".tmp") << report.dump();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> started_with = corbelwick::test::open_descriptors();
  const bool new_build = argc > 1 && std::string(argv[1]) == "--new-build";
  if (new_build) {
    --argc;
    ++argv;
  }
  if (argc < 6) return 2;
  const std::string identifier = argv[1];
  const std::string report = argv[2];
  const bool inherited = std::getenv(instance_lock_env) != nullptr;
  const int lock_fd = inherited ? std::atoi(std::getenv(instance_lock_env)) : -1;

  std::vector<std::string> args(argv + 1, argv + argc);
  auto claim = acquire_instance(identifier, {args, "/"});
  std::string instance = !claim ? "error: " + claim.error()
                         : std::holds_alternative<HandedOver>(*claim) ? "handed-over"
                                                                       : "first";
  if (new_build) {
    // Another opening of the lock file must find the lock taken.
    bool lock_held = false;
    if (auto folder = instance_folder(identifier)) {
      const int fd = ::open((*folder / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
      lock_held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      if (fd >= 0) ::close(fd);
    }
    write_report(report, {{"build", "new"},
                          {"inherited", inherited},
                          {"instance", instance},
                          {"lockHeld", lock_held},
                          {"envLeft", std::getenv(instance_lock_env) != nullptr},
                          {"lockFd", lock_fd},
                          {"fds", started_with},
                          {"args", args}});
    return 0;
  }
  auto fail = [&](const std::string& error) {
    write_report(report, {{"build", "old"}, {"instance", instance}, {"error", error}});
    return 1;
  };
  if (instance != "first") return fail("instance: " + instance);
  auto updater = Updater::build(UpdaterConfig{{argv[3]}, argv[4], "passive"}, argv[5]);
  if (!updater) return fail(updater.error());
  auto offer = updater->check();
  if (!offer) return fail(offer.error());
  if (!*offer) return fail("no update");
  auto installed = updater->download_and_install(**offer);
  if (!installed) return fail(installed.error());
  // Open at the restart and not close-on-exec: the updater's connection to the feed and its
  // client's wake-up sockets, as a check running beside the install would hold them, and a
  // socket pair of our own. None of them may reach the new build.
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return fail("socketpair");
  return fail(restart_program(updater->program()));
}
