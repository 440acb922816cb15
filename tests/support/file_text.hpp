#pragma once
// Whole files as bytes, for tests that set up or inspect what the code under test reads and
// writes. Header-only, like temp_dir.hpp.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace corbelwick::test {

// The file's bytes; nothing when it cannot be opened.
inline std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) { return try_read_file(path).value_or(""); }

// Replaces the file with `bytes`, making its folder first.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace corbelwick::test
