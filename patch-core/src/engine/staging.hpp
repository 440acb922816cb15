#pragma once
// Where the state and staging files lie below the install folder, and the size probe that the
// plan, the download, the assembly and the commit share.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corbelwick::platform {
class Dir;
}

namespace corbelwick {

// root/.corbelwick/staging
std::filesystem::path staging_dir(const std::filesystem::path& root);

// ".corbelwick/" + name, ".corbelwick/staging/" + name: the state files relative to the root.
std::string state_rel(std::string_view name);
std::string staging_rel(std::string_view name);

struct FileProbe {
  bool is_file = false;   // an existing regular file itself, not a link to one
  std::uint64_t len = 0;  // meaningless unless is_file
};
FileProbe probe_file_len(const platform::Dir& dir, std::string_view rel);

}  // namespace corbelwick
