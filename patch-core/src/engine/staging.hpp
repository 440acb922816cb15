#pragma once
// The staging folder of an update and the size probe that the plan and the download share.

#include <cstdint>
#include <filesystem>

namespace corbelwick {

// root/.corbelwick/staging
std::filesystem::path staging_dir(const std::filesystem::path& root);

struct FileProbe {
  bool is_file = false;   // an existing regular file (links followed)
  std::uint64_t len = 0;  // meaningless unless is_file
};
FileProbe probe_file_len(const std::filesystem::path& path);

}  // namespace corbelwick
