// local_files_driver: time and peak memory of reading a local file that a hostile local user
// swapped: a folder store object, the launcher's settings.json and the game's
// GameUserSettings.ini, each as an oversized sparse file, a link to /dev/zero or a FIFO without
// a writer. Every case runs in a child process of its own (so that its peak resident set size is
// its own) under an address-space cap and a deadline; a child still running at the deadline is
// killed and reported as blocked.
//
//   local_files_driver [--deadline S] [--cap-mib N] [CASE...]
//
// Cases: folder-sparse (a 1 GiB sparse file in place of a 1,108-byte chunk), settings-zero,
// settings-fifo, settings-sparse, ini-zero, ini-fifo, ini-sparse (sparse: 1 GiB), and for each
// reader the honest file it stands in for: folder-honest, settings-honest, ini-honest. Without a
// case name, all of them. One line per case:
//
//   case=<name> outcome=<text> seconds=<wall> rss_mib=<peak>
//
// Never part of the shipped program.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "address_space_cap.hpp"
#include "display/game_user_settings.hpp"
#include "engine/store.hpp"
#include "main/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corbelwick;

constexpr std::uint64_t kSparse = std::uint64_t{1} << 30;
constexpr std::uint64_t kChunkSize = 1108;

enum class Kind { Honest, Sparse, Zero, Fifo };

// Puts the hostile entry at `path`, or the honest file `honest` holds.
bool plant(const fs::path& path, Kind kind, std::string_view honest) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  switch (kind) {
    case Kind::Honest: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      const bool ok = ::write(fd, honest.data(), honest.size()) == static_cast<ssize_t>(honest.size());
      ::close(fd);
      return ok;
    }
    case Kind::Sparse: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      const bool ok = ::ftruncate(fd, static_cast<off_t>(kSparse)) == 0;
      ::close(fd);
      return ok;
    }
    case Kind::Zero: fs::create_symlink("/dev/zero", path, ec); return !ec;
    case Kind::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
  }
  return false;
}

struct Case {
  std::string name;
  Kind kind;
  // Plants the entry below the folder and reads it; the text says what the reader gave.
  std::function<std::string(const fs::path& dir, Kind kind)> run;
};

std::string folder_store_case(const fs::path& dir, Kind kind) {
  const std::string key = "ue5/chunks/ab/ab00.zst";
  if (!plant(dir / "store" / key, kind, std::string(kChunkSize, 'c'))) return "cannot plant";
  FolderStore store(dir / "store");
  GetOptions options;
  options.known_size = kChunkSize;
  auto got = store.get(key, options);
  if (!got) return "error: " + got.error().display();
  return std::to_string(got->size()) + " bytes";
}

std::string settings_case(const fs::path& dir, Kind kind) {
  const fs::path path = dir / "settings.json";
  if (!plant(path, kind, R"({"installDir":"/games/corbelwick","channel":"beta","channelChosen":true})")) {
    return "cannot plant";
  }
  const launcher::Settings s = launcher::load_settings(path);
  return s.channel == "stable" && !s.store ? "defaults" : "settings read";
}

std::string ini_case(const fs::path& dir, Kind kind) {
  const fs::path path = dir / "GameUserSettings.ini";
  const std::string ini =
      "[/Script/CorbelwickGame.CorbelwickGameUserSettings]\nDisplayIndex=0\nFullscreenMode=1\n"
      "ResolutionSizeX=1920\nResolutionSizeY=1080\nbWindowModeChosen=True\n";
  if (!plant(path, kind, ini)) return "cannot plant";
  return launcher::read_game_user_settings(path) ? "keys read" : "no saved choice";
}

std::string sanitize(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '_';
  }
  return text;
}

int run_case(const Case& c, double deadline_s, std::uint64_t cap_mib) {
  std::string tmpl = (fs::temp_directory_path() / "cw-localfiles-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    std::perror("pipe");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::close(pipefd[0]);
    const auto cap = test::AddressSpaceCap::total(cap_mib << 20);
    std::string outcome;
    try {
      outcome = c.run(dir, c.kind);
    } catch (const std::exception& e) {
      outcome = std::string("exception ") + e.what();
    }
    if (::write(pipefd[1], outcome.data(), outcome.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The deadline: a child that is still reading by then is killed.
  int status = 0;
  struct rusage usage {};
  bool killed = false;
  for (;;) {
    const pid_t done = ::wait4(child, &status, WNOHANG, &usage);
    if (done == child) break;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= deadline_s && !killed) {
      ::kill(child, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string outcome;
  char buf[512];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) outcome.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  if (killed) {
    outcome = "blocked (killed at the deadline)";
  } else if (WIFSIGNALED(status)) {
    outcome = "ended by signal " + std::to_string(WTERMSIG(status));
  }
  std::printf("case=%s outcome=%s seconds=%.2f rss_mib=%ld\n", c.name.c_str(), sanitize(outcome).c_str(), seconds,
              usage.ru_maxrss / 1024);
  std::fflush(stdout);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double deadline = 15;
  std::uint64_t cap_mib = 4096;
  std::vector<std::string> wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--deadline" && i + 1 < argc) {
      deadline = std::stod(argv[++i]);
    } else if (arg == "--cap-mib" && i + 1 < argc) {
      cap_mib = std::stoull(argv[++i]);
    } else {
      wanted.emplace_back(arg);
    }
  }
  const std::vector<Case> cases = {
      {"folder-honest", Kind::Honest, folder_store_case},   {"folder-sparse", Kind::Sparse, folder_store_case},
      {"settings-honest", Kind::Honest, settings_case},     {"settings-zero", Kind::Zero, settings_case},
      {"settings-fifo", Kind::Fifo, settings_case},         {"settings-sparse", Kind::Sparse, settings_case},
      {"ini-honest", Kind::Honest, ini_case},               {"ini-zero", Kind::Zero, ini_case},
      {"ini-fifo", Kind::Fifo, ini_case},                   {"ini-sparse", Kind::Sparse, ini_case},
  };
  int rc = 0;
  bool any = false;
  for (const Case& c : cases) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end()) continue;
    any = true;
    rc |= run_case(c, deadline, cap_mib);
  }
  if (!any) {
    std::fprintf(stderr, "no such case (see the head of %s)\n", __FILE__);
    return 2;
  }
  return rc;
}
