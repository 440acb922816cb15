/*
 * Walks /proc and turns each entry whose name is a pid into a ProcessInfo holding that pid and the
 * target of its exe link. A process whose link cannot be read is still listed, without a path.
 */
#include "platform/processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace corbelwick::platform {

namespace {

// The whole name must be a number that fits 32 bits: "1234" gives 1234, while "self" and "12a"
// give nothing.
std::optional<std::uint32_t> parse_pid(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

std::optional<std::filesystem::path> read_exe_link(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;  // gone, kernel thread, or not ours to read
    // A count of 256 in a 256-byte buffer may be an exact fit or a cut, so only a smaller count is
    // accepted.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(std::move(target));
    }
    target.resize(target.size() * 2);  // may have been cut short: try a larger buffer
  }
}

}  // namespace

std::expected<std::vector<ProcessInfo>, SysError> list_processes() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir) return std::unexpected(last_error());
  std::vector<ProcessInfo> out;
  for (;;) {
    // readdir returns null both at the end and on failure; errno, cleared before each call, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    const auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    out.push_back(ProcessInfo{*pid, read_exe_link(*pid)});
  }
  return out;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace corbelwick::platform
