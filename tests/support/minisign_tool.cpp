/*
 * Makes a throwaway key pair and signs test data by running the `minisign` command, found through
 * PATH, as a child process. The constructor creates the pair in the given folder and keeps the
 * public file's text; sign() then uses the secret key left there, so the folder must outlive the
 * object's use. A failed run shows in `ok_` or as an empty signature, not as an exception.
 */
#include "minisign_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <vector>

#include "file_text.hpp"
#include "publisher.hpp"

extern char** environ;

namespace corbelwick::test {

namespace {

// Runs minisign with `args`, its output thrown away; true on exit code 0.
bool run_minisign(std::vector<std::string> args) {
  args.insert(args.begin(), "minisign");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no input to read, a prompt meets end of file instead of blocking the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // These pointers reach into `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "minisign", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal counts as failed too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

MinisignKey::MinisignKey(std::filesystem::path folder) : folder_(std::move(folder)) {
  const auto pub = folder_ / "test.pub";
  const auto key = folder_ / "test.key";
  // -W makes a key without a password, so signing never has to ask for one.
  ok_ = run_minisign({"-G", "-W", "-f", "-p", pub.string(), "-s", key.string()});
  if (ok_) public_file_ = read_file(pub);
  ok_ = ok_ && !public_file_.empty();
}

std::string MinisignKey::public_key_base64() const { return base64_encode(public_file_); }

std::string MinisignKey::sign(std::string_view data, bool legacy, std::string_view trusted_comment) const {
  // Shared by all keys, so signatures made at the same time in one folder use different files.
  static std::atomic<int> counter{0};
  const auto file = folder_ / ("data-" + std::to_string(counter++));
  {
    // The block closes the stream, so the bytes are in the file before minisign reads it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  const auto sig = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", (folder_ / "test.key").string(), "-m", file.string(), "-x", sig,
                                   "-t", std::string(trusted_comment)};
  if (legacy) args.push_back("-l");
  if (!run_minisign(std::move(args))) return {};
  return read_file(sig);
}

}  // namespace corbelwick::test
