#include "paths/paths.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/text.hpp"

namespace corbelwick {

namespace {

constexpr std::size_t kMaxPathBytes = 240;
constexpr std::uint64_t kMaxChunkSize = 16777216;
constexpr std::string_view kStateFolder = ".corbelwick";

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_forbidden_char(char c) {
  switch (c) {
    case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return false;
  }
}

bool is_reserved_stem(std::string_view segment) {
  const std::string_view stem = segment.substr(0, segment.find('.'));
  std::array<char, 4> low{};
  if (stem.size() == 3) {
    for (std::size_t i = 0; i < 3; ++i) low[i] = ascii_lower(stem[i]);
    const std::string_view s(low.data(), 3);
    return s == "con" || s == "prn" || s == "aux" || s == "nul";
  }
  if (stem.size() == 4) {
    for (std::size_t i = 0; i < 4; ++i) low[i] = ascii_lower(stem[i]);
    const std::string_view s(low.data(), 3);
    return (s == "com" || s == "lpt") && low[3] >= '1' && low[3] <= '9';
  }
  return false;
}

std::optional<std::string> check_segment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return std::string("empty, . or .. segment");
  if (seg.back() == '.' || seg.back() == ' ') return "segment " + std::string(seg) + " ends in a space or dot";
  if (is_reserved_stem(seg)) return "segment " + std::string(seg) + " is a Windows reserved name";
  return std::nullopt;
}

constexpr std::array<bool, 256> kLowerHex = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = true;
  return t;
}();

// Every chunk id of a manifest passes through here, so no early exit per byte: one table
// lookup each, folded together.
bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  bool ok = true;
  for (char c : s) ok &= kLowerHex[static_cast<unsigned char>(c)];
  return ok;
}

// The chunk as a developer reads it: Chunk("<id>", size, storedSize), the id quoted so that
// whatever bytes a bad manifest holds, the text stays unambiguous.
std::string chunk_developer_form(const Chunk& chunk) {
  std::string out = "Chunk(" + debug_quoted(chunk.id);
  out += ", ";
  out += std::to_string(chunk.size);
  out += ", ";
  out += std::to_string(chunk.storedSize);
  out += ")";
  return out;
}

// FNV-1a over the ASCII lower-case bytes. It is computed as a running value so that the hash
// of every folder prefix falls out of one pass over the path.
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

inline std::uint64_t fnv_step(std::uint64_t h, char c) {
  return (h ^ static_cast<unsigned char>(ascii_lower(c))) * kFnvPrime;
}

// Spreads the FNV state over the low bits used for the slot index.
inline std::uint64_t finish_hash(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

// Open-addressing set of the manifest's paths, compared ignoring ASCII case. It stores only
// file indexes and hashes, so filling it costs two allocations for the whole manifest.
class CaseFoldPathSet {
 public:
  CaseFoldPathSet(const std::vector<FileEntry>& files) : files_(files) {  // NOLINT
    std::size_t cap = 16;
    while (cap < files.size() * 2) cap <<= 1;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
  }

  // The index of a remembered path equal to `key` ignoring case, or npos.
  [[nodiscard]] std::size_t find(std::string_view key, std::uint64_t hash) const {
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == 0) return npos;
      if (s.hash == hash && iequals_ascii(files_[s.index - 1].path, key)) return s.index - 1;
    }
  }

  // Remembers file `index` unless an equal path is already there; returns that earlier index.
  std::size_t insert(std::size_t index, std::uint64_t hash) {
    const std::string_view key = files_[index].path;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.index == 0) {
        s.index = index + 1;
        s.hash = hash;
        return npos;
      }
      if (s.hash == hash && iequals_ascii(files_[s.index - 1].path, key)) return s.index - 1;
    }
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t index = 0;  // file index + 1; 0 marks an empty slot
  };
  const std::vector<FileEntry>& files_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

std::optional<std::string> path_rule_problem(const std::vector<FileEntry>& files) {
  CaseFoldPathSet set(files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].path;
    if (auto rule = check_rel_path(path)) return path + ": " + *rule;
    std::uint64_t h = kFnvOffset;
    for (char c : path) h = fnv_step(h, c);
    const std::size_t earlier = set.insert(i, finish_hash(h));
    if (earlier != CaseFoldPathSet::npos) return path + ": same path as " + files[earlier].path + " ignoring case";
  }
  // Every path is now remembered; a file that is also a folder of another breaks the build
  // on disk, whatever the order of the two in the manifest.
  std::string_view previous;
  for (const FileEntry& file : files) {
    const std::string_view path = file.path;
    // Folders that this path shares byte for byte with the previous one were looked up there
    // and missed; manifests list files folder by folder, so this skips most lookups.
    std::size_t shared = 0;
    while (shared < path.size() && shared < previous.size() && path[shared] == previous[shared]) ++shared;
    previous = path;
    std::uint64_t h = kFnvOffset;
    for (std::size_t pos = 0; pos < path.size(); ++pos) {
      if (path[pos] == '/' && pos >= shared) {
        const std::size_t hit = set.find(path.substr(0, pos), finish_hash(h));
        if (hit != CaseFoldPathSet::npos) return files[hit].path + ": is a file but also the folder of " + file.path;
      }
      h = fnv_step(h, path[pos]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> content_problem(const FileEntry& file) {
  if (!is_lower_hex64(file.sha256)) return file.path + ": bad sha256";
  std::uint64_t covered = 0;
  for (const Chunk& chunk : file.chunks) {
    if (!is_lower_hex64(chunk.id) || chunk.size < 1 || chunk.size > kMaxChunkSize || chunk.storedSize < 1 ||
        chunk.storedSize > chunk.size) {
      return file.path + ": bad chunk " + chunk_developer_form(chunk);
    }
    covered += chunk.size;  // each term is at most 16 MiB: no overflow for any list that fits in memory
  }
  if (covered != file.size) {
    return file.path + ": chunks cover " + std::to_string(covered) + " of " + std::to_string(file.size) + " bytes";
  }
  return std::nullopt;
}

}  // namespace

bool is_chunk_id(std::string_view id) { return is_lower_hex64(id); }

std::optional<std::string> check_rel_path(std::string_view rel) {
  if (rel.empty()) return std::string("empty path");
  if (rel.size() > kMaxPathBytes) return std::string("longer than 240 characters");
  for (char c : rel) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e) return std::string("not printable ASCII");
  }
  for (char c : rel) {
    if (is_forbidden_char(c)) return std::string("contains one of \\ : * ? \" < > |");
  }
  if (rel.size() >= kStateFolder.size() && iequals_ascii(rel.substr(0, kStateFolder.size()), kStateFolder) &&
      (rel.size() == kStateFolder.size() || rel[kStateFolder.size()] == '/')) {
    return std::string("reserved for the launcher state");
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto problem = check_segment(seg)) return problem;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel) {
  if (auto rule = check_rel_path(rel)) return fail(PatchError::malformed(std::string(rel) + ": " + *rule));
  // Every segment passed the rules (no separator, colon or drive), so appending cannot
  // replace the base or climb above it.
  if constexpr (std::filesystem::path::preferred_separator == '/') {
    // Here "/" already is the separator, so the segments go on as one piece: one allocation
    // and one parse instead of one per segment. The separator rule is the one of operator/=.
    const std::string& head = base.native();
    std::string out;
    out.reserve(head.size() + 1 + rel.size());
    out += head;
    if (base.has_filename()) out += '/';
    out += rel;
    return std::filesystem::path(std::move(out));
  } else {
    std::filesystem::path out = base;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = rel.find('/', start);
      out /= rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  }
}

bool launch_target_in_build(const std::vector<FileEntry>& files, std::string_view launch_path) {
  for (const FileEntry& file : files) {
    const std::string_view path = file.path;
    if (path == launch_path) return true;
    if (path.size() > launch_path.size() && path.starts_with(launch_path) && path[launch_path.size()] == '/') {
      return true;
    }
  }
  return false;
}

Status validate_manifest(const Manifest& manifest, std::string_view pointer_build_id) {
  if (manifest.platform != kPlatform) {
    return fail(PatchError::malformed("manifest is for " + manifest.platform + ", not " + std::string(kPlatform)));
  }
  if (manifest.buildId != pointer_build_id) {
    return fail(PatchError::malformed("manifest is build " + manifest.buildId + ", pointer says " +
                                      std::string(pointer_build_id)));
  }
  if (auto problem = path_rule_problem(manifest.files)) return fail(PatchError::malformed("path rules: " + *problem));
  for (const FileEntry& file : manifest.files) {
    if (auto problem = content_problem(file)) return fail(PatchError::malformed(std::move(*problem)));
  }
  if (!launch_target_in_build(manifest.files, manifest.launch.path)) {
    return fail(PatchError::malformed("launch target " + manifest.launch.path + " is not in the build"));
  }
  return {};
}

}  // namespace corbelwick
