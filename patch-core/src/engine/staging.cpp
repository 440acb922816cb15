/*
 * Builds staging paths, either joined to a root or relative to it, and probes file sizes through
 * an open folder.
 */
#include "staging.hpp"

#include "engine/state.hpp"
#include "platform/beneath.hpp"

namespace corbelwick {

std::filesystem::path staging_dir(const std::filesystem::path& root) { return state_dir(root) / "staging"; }

std::string state_rel(std::string_view name) {
  std::string out(kStateDirName);
  out += '/';
  out += name;
  return out;
}

std::string staging_rel(std::string_view name) { return state_rel("staging/") + std::string(name); }

FileProbe probe_file_len(const platform::Dir& dir, std::string_view rel) {
  auto meta = dir.metadata(rel);
  // Failed metadata and an entry that is no regular file give the same answer.
  if (!meta || !meta->is_file) return FileProbe{false, 0};
  return FileProbe{true, meta->len};
}

}  // namespace corbelwick
