#include "platform/known_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

// An environment value that names an absolute path; relative ones are ignored, as the base
// directory rules say.
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

std::expected<fs::path, SysError> home_based(const char* variable, const fs::path& below_home) {
  if (const char* set = absolute_env(variable)) return fs::path(set);
  if (const char* home = absolute_env("HOME")) return fs::path(home) / below_home;
  return std::unexpected(SysError{ErrorKind::NotFound, std::nullopt, "the home folder is unknown: HOME is not set"});
}

std::unexpected<SysError> fail_at(const fs::path& path, const SysError& e) {
  return std::unexpected(e.with_text(path.string() + ": " + e.text));
}

}  // namespace

std::expected<fs::path, SysError> config_home() { return home_based("XDG_CONFIG_HOME", ".config"); }

std::expected<fs::path, SysError> data_home() { return home_based("XDG_DATA_HOME", fs::path(".local") / "share"); }

std::expected<fs::path, SysError> runtime_folder(std::string_view identifier) {
  fs::path folder;
  if (const char* runtime = absolute_env("XDG_RUNTIME_DIR"))
    folder = fs::path(runtime) / identifier;
  else
    folder = fs::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_at(folder, last_error());
  // The folder may predate us (or be planted by someone else in /tmp): it must be our own real
  // folder that nobody else can enter.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail_at(folder, last_error());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(SysError{ErrorKind::PermissionDenied, std::nullopt, folder.string() + ": not a folder of this user"});
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return fail_at(folder, last_error());
  return folder;
}

}  // namespace corbelwick::platform
