#include "engine/plan.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "paths/paths.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "staging.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;

struct ChunkUse {
  std::uint64_t uses = 0;
  bool held = false;  // sits in the chunk cache until its last use
};

// Value of each lower-case hex digit; -1 for every other byte.
constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  return t;
}();

// Probes entries below the install folder without passing through a link: a link, or a path
// through one, is no file of the build. Nothing is found when the folder cannot be opened.
class FolderProbe {
 public:
  FolderProbe(const std::optional<platform::Dir>& root, std::string prefix) : prefix_(std::move(prefix)) {
    if (root) probe_.emplace(*root);
  }
  FileProbe operator()(std::string_view rel) {
    if (!probe_) return FileProbe{};
    name_.assign(prefix_);
    name_.append(rel);
    const auto meta = (*probe_)(name_);
    if (!meta) return FileProbe{};
    return FileProbe{meta->is_file, meta->len};
  }

 private:
  std::optional<platform::EntryProbe> probe_;
  std::string prefix_;
  std::string name_;
};

// Installed entries by path text: a few hundred thousand lookups into one flat table instead
// of a node per path. An installed copy is not checked again, so a path may occur twice; the
// first entry of a path stands for all of them.
class PathIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  explicit PathIndex(const std::vector<FileEntry>& files) : files_(files), first_(files.size()) {
    const std::size_t count = std::bit_ceil(std::max<std::size_t>(16, files.size() * 2));
    slots_.assign(count, Slot{});
    mask_ = count - 1;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const std::string_view path = files[k].path;
      const std::uint64_t h = std::hash<std::string_view>{}(path);
      std::size_t i = h & mask_;
      for (; slots_[i].entry != 0; i = (i + 1) & mask_) {
        if (slots_[i].hash == h && files_[slots_[i].entry - 1].path == path) break;
      }
      if (slots_[i].entry == 0) slots_[i] = Slot{h, k + 1};
      first_[k] = slots_[i].entry - 1;
    }
  }

  // The first installed entry with this path, or npos.
  [[nodiscard]] std::size_t find(std::string_view path) const {
    const std::uint64_t h = std::hash<std::string_view>{}(path);
    for (std::size_t i = h & mask_; slots_[i].entry != 0; i = (i + 1) & mask_) {
      if (slots_[i].hash == h && files_[slots_[i].entry - 1].path == path) return slots_[i].entry - 1;
    }
    return npos;
  }
  // The first entry of entry k's path.
  [[nodiscard]] std::size_t first_of(std::size_t k) const { return first_[k]; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t entry = 0;  // index + 1; 0 marks an empty slot
  };
  const std::vector<FileEntry>& files_;
  std::vector<std::size_t> first_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

bool ChunkSources::to_digest(std::string_view id, Digest& out) {
  if (id.size() != 64) return false;
  int bad = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = kHexValue[static_cast<unsigned char>(id[2 * i])];
    const int lo = kHexValue[static_cast<unsigned char>(id[2 * i + 1])];
    bad |= hi | lo;  // negative as soon as one digit is not lower-case hex
    out[i] = static_cast<unsigned char>((hi << 4) | (lo & 15));
  }
  return bad >= 0;
}

std::size_t ChunkSources::home_slot(const Digest& id) const {
  // Ids are digests, but a manifest could be made to hold ids that agree in their first bytes:
  // the multiplication spreads those as well.
  std::uint64_t head = 0;
  std::memcpy(&head, id.data(), sizeof head);
  return static_cast<std::size_t>((head * 0x9e3779b97f4a7c15ULL) >> shift_);
}

std::uint64_t ChunkSources::tag_of(const Digest& id) {
  std::uint32_t tag = 0;
  std::memcpy(&tag, id.data() + 8, sizeof tag);  // bytes the home slot does not come from
  return std::uint64_t{tag} << 32;
}

namespace {
bool same_digest(const std::array<unsigned char, 32>& a, const std::array<unsigned char, 32>& b) {
  std::uint64_t x[4];
  std::uint64_t y[4];
  std::memcpy(x, a.data(), sizeof x);
  std::memcpy(y, b.data(), sizeof y);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}
}  // namespace

std::size_t ChunkSources::slot_of(const Digest& id) const {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t tag = tag_of(id);
  for (std::size_t i = home_slot(id);; i = (i + 1) & mask) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return i;
    if ((s & ~std::uint64_t{0xFFFFFFFFu}) == tag && same_digest(entries_[(s & 0xFFFFFFFFu) - 1].id, id)) return i;
  }
}

void ChunkSources::rehash(std::size_t slot_count) {
  slots_.assign(slot_count, 0);
  shift_ = 64 - std::countr_zero(slot_count);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    slots_[slot_of(entries_[i].id)] = tag_of(entries_[i].id) | (i + 1);
  }
}

void ChunkSources::reserve(std::size_t count) {
  entries_.reserve(count);
  // At most half full: probes stay short.
  const std::size_t wanted = std::bit_ceil(std::max<std::size_t>(16, count * 2));
  if (wanted > slots_.size()) rehash(wanted);
}

// Entry indexes are 32-bit: four billion chunk records would take hundreds of gigabytes of
// manifest in memory first.
std::pair<ChunkSource*, bool> ChunkSources::emplace(std::string_view id) {
  Digest digest;
  if (!to_digest(id, digest)) {
    auto [it, added] = others_.try_emplace(std::string(id));
    return {&it->second, added};
  }
  return emplace_digest(digest);
}

std::pair<ChunkSource*, bool> ChunkSources::emplace_digest(const Digest& digest) {
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
  const std::size_t slot = slot_of(digest);
  if (slots_[slot] != 0) return {&entries_[(slots_[slot] & 0xFFFFFFFFu) - 1].source, false};
  entries_.push_back(Entry{digest, {}});
  slots_[slot] = tag_of(digest) | entries_.size();
  return {&entries_.back().source, true};
}

bool ChunkSources::add(std::string_view id, ChunkSource source) {
  auto [held, added] = emplace(id);
  if (added) *held = std::move(source);
  return added;
}

void ChunkSources::add_file(const std::vector<Chunk>& chunks, const std::shared_ptr<const fs::path>& path) {
  // A table of a million ids is far larger than the caches, and nearly every lookup misses.
  // The slots of a few chunks are fetched ahead together, so their loads overlap instead of
  // waiting one behind the other; the insertions still go in order.
  constexpr std::size_t kBatch = 8;
  std::array<Digest, kBatch> digests;
  std::array<bool, kBatch> is_digest{};
  std::uint64_t offset = 0;
  for (std::size_t base = 0; base < chunks.size(); base += kBatch) {
    const std::size_t n = std::min(kBatch, chunks.size() - base);
    for (std::size_t k = 0; k < n; ++k) {
      is_digest[k] = to_digest(chunks[base + k].id, digests[k]);
      if (is_digest[k] && !slots_.empty()) __builtin_prefetch(&slots_[home_slot(digests[k])]);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const Chunk& c = chunks[base + k];
      auto [held, added] = is_digest[k] ? emplace_digest(digests[k]) : emplace(c.id);
      if (added) *held = ChunkSource{path, offset};
      offset += c.size;
    }
  }
}

ChunkSource& ChunkSources::operator[](std::string_view id) { return *emplace(id).first; }

const ChunkSource* ChunkSources::find(std::string_view id) const {
  Digest digest;
  if (!to_digest(id, digest)) {
    const auto it = others_.find(std::string(id));
    return it == others_.end() ? nullptr : &it->second;
  }
  if (slots_.empty()) return nullptr;
  const std::uint64_t s = slots_[slot_of(digest)];
  return s == 0 ? nullptr : &entries_[(s & 0xFFFFFFFFu) - 1].source;
}

Result<Plan> plan_update(const std::optional<platform::Dir>& root_dir, const std::optional<InstalledState>& state,
                         const std::vector<FileEntry>& files, const std::unordered_set<std::string>& restrict_to) {
  Plan plan;
  // Without a folder nothing is installed, and every probe finds nothing.
  static const fs::path kNoFolder;
  const fs::path& root = root_dir ? root_dir->path() : kNoFolder;
  static const std::vector<FileEntry> kNothing;
  const std::vector<FileEntry>& installed = state ? state->manifest.files : kNothing;

  const PathIndex installed_by_path(installed);

  // Chunks that an intact installed file already holds.
  std::size_t installed_chunks = 0;
  for (const FileEntry& f : installed) installed_chunks += f.chunks.size();
  plan.sources.reserve(installed_chunks);
  FolderProbe in_root(root_dir, {});
  // Kept for the new file of the same path: the folder does not change while it is planned.
  std::vector<FileProbe> installed_probes(installed.size());
  for (std::size_t k = 0; k < installed.size(); ++k) {
    const FileEntry& f = installed[k];
    auto p = safe_join(root, f.path);
    if (!p) return fail(p.error());
    const FileProbe probe = in_root(f.path);
    installed_probes[k] = probe;
    if (!probe.is_file || probe.len != f.size) continue;
    plan.sources.add_file(f.chunks, std::make_shared<const fs::path>(std::move(*p)));
  }

  // Keep, re-flag or stage each new file. An installed path with the same text passed the
  // path rules above; any other is checked here, and nothing else needs its joined form.
  std::vector<unsigned char> kept(installed.size(), 0);  // by first entry of the path
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    const FileEntry* old = nullptr;
    std::size_t old_index = 0;
    if (const std::size_t found = installed_by_path.find(f.path); found != PathIndex::npos) {
      old_index = found;
      old = &installed[old_index];
      kept[old_index] = 1;
    } else if (check_rel_path(f.path)) {
      return fail(safe_join(root, f.path).error());
    }
    bool reused = false;
    if (old != nullptr && old->sha256 == f.sha256 && old->size == f.size &&
        (restrict_to.empty() || !restrict_to.contains(f.path))) {
      const FileProbe& probe = installed_probes[old_index];
      reused = probe.is_file && probe.len == f.size;
    }
    if (reused) {
      if (old->exec != f.exec) plan.chmod.push_back(i);
    } else {
      plan.stage.push_back(i);
      plan.stageBytes += f.size;
    }
  }

  // Chunks still missing from the staged files, past the prefix an earlier run left. Their
  // paths passed the rules above, so they join under the staging folder as well.
  FolderProbe in_staged_files(root_dir, staging_rel("files/"));
  std::vector<const Chunk*> needed;
  for (const std::size_t i : plan.stage) {
    const FileEntry& f = files[i];
    const FileProbe probe = in_staged_files(f.path);
    const std::uint64_t prefix = probe.is_file && probe.len <= f.size ? probe.len : 0;
    std::uint64_t end = 0;
    for (const Chunk& c : f.chunks) {
      end += c.size;
      if (end > prefix) needed.push_back(&c);
    }
  }

  // Where each needed chunk comes from: an installed file, the cache, or the store.
  FolderProbe in_cache(root_dir, staging_rel("chunks/"));
  std::unordered_map<std::string_view, ChunkUse> uses;
  uses.reserve(needed.size());
  std::vector<ChunkUse*> use_of(needed.size());  // nodes stay put while the map grows
  for (std::size_t n = 0; n < needed.size(); ++n) {
    const Chunk* c = needed[n];
    auto [it, first] = uses.try_emplace(c->id);
    use_of[n] = &it->second;
    it->second.uses += 1;
    if (!first) continue;
    bool cached = false;
    if (is_chunk_id(c->id)) {
      const FileProbe probe = in_cache(c->id);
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
  for (std::size_t n = 0; n < needed.size(); ++n) {
    const Chunk* c = needed[n];
    run += c->size;
    peak = std::max(peak, run);
    ChunkUse& use = *use_of[n];
    use.uses -= 1;
    if (use.uses == 0 && use.held) run -= c->size;
  }
  plan.needBytes = needed.empty() ? 0 : peak + kNeedSlack;

  for (std::size_t k = 0; k < installed.size(); ++k) {
    if (kept[installed_by_path.first_of(k)] == 0) plan.deletes.push_back(installed[k].path);
  }
  std::sort(plan.deletes.begin(), plan.deletes.end());

  return plan;
}

}  // namespace corbelwick
