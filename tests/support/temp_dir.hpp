#pragma once
// A fresh folder for a test, removed with everything in it when the object goes. Header-only,
// so that tests of the lowest layers can use it without the rest of the test-support library.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace corbelwick::test {

class TempDir {
 public:
  // A unique folder under the system's temporary folder ($TMPDIR, else /tmp), or under `base`
  // when one is given. Its path is canonical, so that it compares equal to what the code under
  // test resolves.
  explicit TempDir(const std::filesystem::path& base = {}) {
    const std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : base;
    std::string name = (parent / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a folder like " + name);
    }
    path_ = std::filesystem::canonical(name);
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may leave its folder read-only to make a write fail.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // A test stopped by its time limit cannot remove its folder, and a memory file system keeps
  // what is left until the machine restarts: remove the folders of processes that are gone.
  static void remove_abandoned(const std::filesystem::path& base) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
      }
    }
  }

 private:
  static constexpr std::string_view kPrefix = "corbelwick-test-";

  std::filesystem::path path_;
};

// A memory-backed folder when the machine has one, else the system's temporary folder: for
// tests that write hundreds of install folders, where every flush to disk would dominate.
inline std::filesystem::path fast_temp_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

}  // namespace corbelwick::test
