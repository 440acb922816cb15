#include "engine/plan.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/state.hpp"
#include "paths/paths.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;

// Only an id of 64 lower-case hex digits can name a cache file; anything else (from an
// installed manifest copy, which is not validated again) must not be joined onto a folder.
bool is_chunk_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct ChunkUse {
  std::uint64_t uses = 0;
  bool held = false;  // sits in the chunk cache until its last use
};

}  // namespace

Result<Plan> plan_update(const fs::path& root, const std::vector<FileEntry>& files,
                         const std::unordered_set<std::string>& restrict_to) {
  Plan plan;

  auto state = load_installed(root);
  if (!state) return fail(state.error());
  static const std::vector<FileEntry> kNothing;
  const std::vector<FileEntry>& installed = *state ? (*state)->manifest.files : kNothing;

  std::unordered_map<std::string_view, const FileEntry*> installed_by_path;
  installed_by_path.reserve(installed.size());
  for (const FileEntry& f : installed) installed_by_path.emplace(f.path, &f);

  // Chunks that an intact installed file already holds.
  std::size_t installed_chunks = 0;
  for (const FileEntry& f : installed) installed_chunks += f.chunks.size();
  plan.sources.reserve(installed_chunks);
  for (const FileEntry& f : installed) {
    auto p = safe_join(root, f.path);
    if (!p) return fail(p.error());
    const FileProbe probe = probe_file_len(*p);
    if (!probe.is_file || probe.len != f.size) continue;
    std::uint64_t offset = 0;
    for (const Chunk& c : f.chunks) {
      auto [it, added] = plan.sources.try_emplace(c.id);
      if (added) it->second = ChunkSource{*p, offset};
      offset += c.size;
    }
  }

  // Keep, re-flag or stage each new file.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    auto p = safe_join(root, f.path);
    if (!p) return fail(p.error());
    bool reused = false;
    const FileEntry* old = nullptr;
    if (auto it = installed_by_path.find(f.path); it != installed_by_path.end()) old = it->second;
    if (old != nullptr && old->sha256 == f.sha256 && old->size == f.size &&
        (restrict_to.empty() || !restrict_to.contains(f.path))) {
      const FileProbe probe = probe_file_len(*p);
      reused = probe.is_file && probe.len == f.size;
    }
    if (reused) {
      if (old->exec != f.exec) plan.chmod.push_back(i);
    } else {
      plan.stage.push_back(i);
      plan.stageBytes += f.size;
    }
  }

  // Chunks still missing from the staged files, past the prefix an earlier run left.
  const fs::path files_dir = staging_dir(root) / "files";
  std::vector<const Chunk*> needed;
  for (const std::size_t i : plan.stage) {
    const FileEntry& f = files[i];
    auto p = safe_join(files_dir, f.path);
    if (!p) return fail(p.error());
    const FileProbe probe = probe_file_len(*p);
    const std::uint64_t prefix = probe.is_file && probe.len <= f.size ? probe.len : 0;
    std::uint64_t end = 0;
    for (const Chunk& c : f.chunks) {
      end += c.size;
      if (end > prefix) needed.push_back(&c);
    }
  }

  // Where each needed chunk comes from: an installed file, the cache, or the store.
  const fs::path chunks_dir = staging_dir(root) / "chunks";
  std::unordered_map<std::string_view, ChunkUse> uses;
  uses.reserve(needed.size());
  for (const Chunk* c : needed) {
    auto [it, first] = uses.try_emplace(c->id);
    it->second.uses += 1;
    if (!first) continue;
    bool cached = false;
    if (is_chunk_id(c->id)) {
      const FileProbe probe = probe_file_len(chunks_dir / c->id);
      cached = probe.is_file && probe.len == c->size;
    }
    if (plan.sources.contains(c->id)) {
      plan.reuseBytes += c->size;
      it->second.held = cached;
    } else if (cached) {
      it->second.held = true;
    } else {
      plan.download.push_back(*c);
      plan.downloadBytes += c->storedSize;
      it->second.held = true;
    }
  }

  // Peak extra space: the downloads land in the cache first, each staged chunk adds its bytes,
  // and a cache file goes after its last use.
  std::uint64_t run = 0;
  for (const Chunk& c : plan.download) run += c.size;
  std::uint64_t peak = run;
  for (const Chunk* c : needed) {
    run += c->size;
    peak = std::max(peak, run);
    ChunkUse& use = uses.find(c->id)->second;
    use.uses -= 1;
    if (use.uses == 0 && use.held) run -= c->size;
  }
  plan.needBytes = needed.empty() ? 0 : peak + kNeedSlack;

  std::unordered_set<std::string_view> new_paths;
  new_paths.reserve(files.size());
  for (const FileEntry& f : files) new_paths.insert(f.path);
  for (const FileEntry& f : installed) {
    if (!new_paths.contains(f.path)) plan.deletes.push_back(f.path);
  }
  std::sort(plan.deletes.begin(), plan.deletes.end());

  return plan;
}

}  // namespace corbelwick
