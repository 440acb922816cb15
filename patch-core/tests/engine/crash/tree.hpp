#pragma once
// What an install folder holds, for exact comparisons: every file with its SHA-256 and
// permission bits, every folder, and anything else, the state folder left out.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "engine/state.hpp"
#include "platform/files.hpp"
#include "sha256.hpp"

namespace corbelwick::crash {

namespace fs = std::filesystem;

struct FileState {
  std::string sha256;
  unsigned mode = 0;  // permission bits
  friend bool operator==(const FileState&, const FileState&) = default;
};

struct Tree {
  std::map<std::string, FileState> files;
  std::set<std::string> dirs;
  std::set<std::string> others;  // links, sockets...: an install never holds any
  friend bool operator==(const Tree&, const Tree&) = default;
};

inline Tree scan_tree(const fs::path& root) {
  Tree t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it.depth() == 0 && it->path().filename() == kStateDirName) {
      it.disable_recursion_pending();
      continue;
    }
    const auto st = it->symlink_status();
    if (fs::is_directory(st)) {
      t.dirs.insert(rel);
    } else if (fs::is_regular_file(st)) {
      auto bytes = platform::read_file(it->path());
      t.files[rel] = FileState{bytes ? sha256_hex(*bytes) : "<unreadable>", static_cast<unsigned>(st.permissions())};
    } else {
      t.others.insert(rel);
    }
  }
  return t;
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
    } else if (it->second.sha256 != want_state.sha256) {
      line("other content " + path);
    } else if (it->second.mode != want_state.mode) {
      line("mode " + mode_text(it->second.mode) + " instead of " + mode_text(want_state.mode) + ": " + path);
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
  for (const auto& o : got.others) line("unexpected entry " + o);
  if (n > limit) out << "    ... " << (n - limit) << " more\n";
  return out.str();
}

}  // namespace corbelwick::crash
