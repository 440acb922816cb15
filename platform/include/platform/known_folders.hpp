#pragma once
// The per-user folders this system names for a program's files.

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/sys_error.hpp"

namespace corbelwick::platform {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. Fails when HOME is not an
// absolute path either.
std::expected<std::filesystem::path, SysError> config_home();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share. Same failure.
std::expected<std::filesystem::path, SysError> data_home();

// The program's folder for run-time files such as a lock and a socket:
// $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid> when that is unset. Created 0700;
// one that exists must be a real folder of this user, and is made 0700 when others may enter.
std::expected<std::filesystem::path, SysError> runtime_folder(std::string_view identifier);

}  // namespace corbelwick::platform
