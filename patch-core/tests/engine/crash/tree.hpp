#pragma once
// What an install folder holds, for exact comparisons: every file with its SHA-256 and
// permission bits, every folder, and anything else, the state folder left out.

#include <filesystem>
#include <sstream>
#include <string>

#include "engine/state.hpp"
#include "folder_snapshot.hpp"
#include "sha256.hpp"

namespace corbelwick::crash {

namespace fs = std::filesystem;

using Tree = test::Snapshot;

inline Tree scan_tree(const fs::path& root) {
  return test::snapshot_folder(root, {.skip = {std::string(kStateDirName)}, .modes = true, .content = sha256_hex});
}

inline std::string mode_text(unsigned mode) {
  std::ostringstream s;
  s << std::oct << mode;
  return s.str();
}

// The first few ways in which `got` differs from `want`, one per line.
inline std::string tree_difference(const Tree& got, const Tree& want, std::size_t limit = 12) {
  std::ostringstream out;
  std::size_t n = 0;
  auto line = [&](const std::string& text) {
    if (n++ < limit) out << "    " << text << "\n";
  };
  for (const auto& [path, want_state] : want.files) {
    auto it = got.files.find(path);
    if (it == got.files.end()) {
      line("missing file " + path);
    } else if (it->second != want_state) {
      line("other content " + path);
    } else if (got.modes.at(path) != want.modes.at(path)) {
      line("mode " + mode_text(got.modes.at(path)) + " instead of " + mode_text(want.modes.at(path)) + ": " + path);
    }
  }
  for (const auto& [path, state] : got.files) {
    if (!want.files.contains(path)) line("extra file " + path);
  }
  for (const auto& d : want.dirs) {
    if (!got.dirs.contains(d)) line("missing folder " + d);
  }
  for (const auto& d : got.dirs) {
    if (!want.dirs.contains(d)) line("extra folder " + d);
  }
  // An install never holds links, sockets or pipes.
  for (const auto& [path, target] : got.links) line("unexpected entry " + path);
  for (const auto& o : got.others) line("unexpected entry " + o);
  if (n > limit) out << "    ... " << (n - limit) << " more\n";
  return out.str();
}

}  // namespace corbelwick::crash
