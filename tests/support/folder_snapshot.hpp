#pragma once
// What a folder holds, for tests that compare it before and after the code under test ran, or
// with what a build should leave there. Header-only, like temp_dir.hpp.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.hpp"

namespace corbelwick::test {

// Every entry below a folder by its path relative to it ('/'-separated); links are recorded as
// links, never followed.
struct Snapshot {
  std::map<std::string, std::string> files;  // the bytes, or what the snapshot's `content` made of them
  std::map<std::string, unsigned> modes;     // the files' permission bits, when the snapshot records them
  std::set<std::string> dirs;
  std::map<std::string, std::string> links;  // path -> target
  std::set<std::string> others;              // sockets, pipes, devices
  friend bool operator==(const Snapshot&, const Snapshot&) = default;

  // For test failures: contents longer than a line are cut.
  friend void PrintTo(const Snapshot& s, std::ostream* out) {
    const auto text = [](const std::string& bytes) {
      constexpr std::size_t kShown = 48;
      constexpr std::string_view kHex = "0123456789abcdef";
      std::string shown;
      for (const unsigned char c : bytes.substr(0, kShown)) {
        if (c >= ' ' && c <= '~' && c != '\\') {
          shown += static_cast<char>(c);
        } else {
          shown += {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
        }
      }
      return bytes.size() > kShown ? shown + "... (" + std::to_string(bytes.size()) + " bytes)" : shown;
    };
    *out << "{";
    for (const auto& [path, content] : s.files) {
      *out << "\n  " << path << ": \"" << text(content) << "\"";
      if (const auto mode = s.modes.find(path); mode != s.modes.end()) *out << " mode " << std::oct << mode->second << std::dec;
    }
    for (const auto& d : s.dirs) *out << "\n  " << d << "/";
    for (const auto& [path, target] : s.links) *out << "\n  " << path << " -> " << target;
    for (const auto& o : s.others) *out << "\n  " << o << " (neither file, folder nor link)";
    *out << "\n}";
  }
};

struct SnapshotOptions {
  std::vector<std::string> skip = {};  // names directly in the folder, left out with all below them
  bool modes = false;                  // record the files' permission bits
  // What is kept of a file's bytes (a digest, where whole contents would be large to keep or
  // to print); the bytes themselves when unset.
  std::function<std::string(std::string_view bytes)> content = {};
};

inline Snapshot snapshot_folder(const std::filesystem::path& root, const SnapshotOptions& options = {}) {
  namespace fs = std::filesystem;
  Snapshot s;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (it.depth() == 0 && std::ranges::find(options.skip, it->path().filename().string()) != options.skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      s.links[rel] = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(st)) {
      s.dirs.insert(rel);
    } else if (fs::is_regular_file(st)) {
      const auto bytes = try_read_file(it->path());
      s.files[rel] = !bytes ? "<unreadable>" : options.content ? options.content(*bytes) : *bytes;
      if (options.modes) s.modes[rel] = static_cast<unsigned>(st.permissions());
    } else {
      s.others.insert(rel);
    }
  }
  return s;
}

// Names of the entries directly in a folder, sorted; empty when it does not exist.
inline std::set<std::string> entries_of(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

}  // namespace corbelwick::test
