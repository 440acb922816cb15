#pragma once
// Small install folders for the state, plan and journal tests: builds made of in-memory files,
// their gzip manifests, an installed build, staged files, and a snapshot of what a folder holds.

#include <zlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/state.hpp"
#include "folder_snapshot.hpp"
#include "format/records.hpp"
#include "platform/beneath.hpp"
#include "platform/files.hpp"
#include "sha256.hpp"
#include "staging.hpp"
#include "temp_dir.hpp"

namespace corbelwick::fixture {

namespace fs = std::filesystem;

using test::entries_of;
using test::fast_temp_base;
using test::Snapshot;
using test::TempDir;

inline std::string gzip(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

struct SpecFile {
  std::string path;
  std::string content;
  bool exec = false;
};

// A FileEntry for `content`, cut into chunks of at most `chunk_size` bytes (stored raw).
inline FileEntry entry_for(const SpecFile& f, std::size_t chunk_size = 4) {
  FileEntry e{f.path, f.content.size(), sha256_hex(f.content), f.exec, {}};
  for (std::size_t at = 0; at < f.content.size(); at += chunk_size) {
    const std::string piece = f.content.substr(at, chunk_size);
    e.chunks.push_back(Chunk{sha256_hex(piece), piece.size(), piece.size()});
  }
  return e;
}

inline nlohmann::json entry_json(const FileEntry& e) {
  nlohmann::json chunks = nlohmann::json::array();
  for (const Chunk& c : e.chunks) chunks.push_back({c.id, c.size, c.storedSize});
  return {{"path", e.path}, {"size", e.size}, {"sha256", e.sha256}, {"exec", e.exec}, {"chunks", chunks}};
}

// The gzip manifest of a build whose files are `entries` (launch target: the first file).
inline std::string manifest_gz(std::string_view build_id, const std::vector<FileEntry>& entries) {
  nlohmann::json files = nlohmann::json::array();
  for (const FileEntry& e : entries) files.push_back(entry_json(e));
  const nlohmann::json doc = {
      {"schema", kManifestSchema},
      {"buildId", build_id},
      {"platform", kPlatform},
      {"createdAt", "2026-01-01T00:00:00Z"},
      {"launch", {{"kind", "exe"}, {"path", entries.empty() ? std::string("x") : entries.front().path}}},
      {"chunking", {{"avg", 4}}},
      {"totals", {{"files", entries.size()}}},
      {"files", files},
  };
  return gzip(doc.dump());
}

struct Build {
  std::string id;
  std::vector<SpecFile> files;
  std::vector<FileEntry> entries;
  std::string gz;
  Manifest manifest;
};

inline Build make_build(std::string id, std::vector<SpecFile> files, std::size_t chunk_size = 4) {
  Build b{std::move(id), std::move(files), {}, {}, {}};
  for (const SpecFile& f : b.files) b.entries.push_back(entry_for(f, chunk_size));
  b.gz = manifest_gz(b.id, b.entries);
  auto parsed = parse_manifest(b.gz);
  if (!parsed) throw std::runtime_error("fixture manifest does not parse: " + parsed.error().display());
  b.manifest = std::move(*parsed);
  return b;
}

// Written as the engine writes its own files, through the folder above it.
inline void put_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  auto dir = platform::Dir::open(p.parent_path());
  if (!dir) throw std::runtime_error(p.parent_path().string() + ": " + dir.error().text);
  if (auto r = write_atomic(*dir, p.filename().string(), content); !r) throw std::runtime_error(r.error().display());
}

inline Installed installed_record(const Build& b, std::string_view manifest_gz_bytes) {
  return Installed{std::string(kInstalledSchema), "stable", std::string(kPlatform), b.id, 7,
                   sha256_hex(manifest_gz_bytes), "2026-01-01T00:00:00.000Z", "0.2.1"};
}

// The build's files under the root, its manifest copy and install record in the state folder.
inline void install_build(const fs::path& root, const Build& b) {
  for (const SpecFile& f : b.files) put_file(root / f.path, f.content);
  put_file(root / ".corbelwick/manifest.json.gz", b.gz);
  put_file(root / ".corbelwick/installed.json", serialize_installed(installed_record(b, b.gz)));
}

// Staged copies of the listed files of the build, as a finished assembly leaves them.
inline void stage_files(const fs::path& root, const Build& b, const std::vector<std::size_t>& indices) {
  for (std::size_t i : indices) put_file(staging_dir(root) / "files" / b.files[i].path, b.files[i].content);
}

// Everything under the root except the state folder.
inline Snapshot snapshot(const fs::path& root) {
  return test::snapshot_folder(root, {.skip = {std::string(kStateDirName)}});
}

// What a folder holding exactly this build looks like.
inline Snapshot expected_snapshot(const Build& b) {
  Snapshot s;
  for (const SpecFile& f : b.files) {
    s.files[f.path] = f.content;
    for (fs::path d = fs::path(f.path).parent_path(); !d.empty(); d = d.parent_path()) s.dirs.insert(d.generic_string());
  }
  return s;
}

}  // namespace corbelwick::fixture
