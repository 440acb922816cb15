#pragma once
// Test-only publishing: puts a build into a store folder the way the real publisher does
// (chunks named by the SHA-256 of their raw bytes, zstd where it pays, a gzip manifest and a
// signed channel file), with knobs to produce every kind of bad store a test needs.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/error.hpp"
#include "format/records.hpp"
#include "keys/keys.hpp"

namespace corbelwick::test {

using ordered_json = nlohmann::ordered_json;

// ---- small helpers the tests share -------------------------------------------------------

// splitmix64: small, fast, and its output is fixed for a given seed on every platform.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform enough below n for tests; 0 when n is 0.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
};

std::string sha256_hex_of(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
// One gzip member (RFC 1952) holding `bytes`.
std::string gzip_compress(std::string_view bytes, int level = 6);
// A gzip member of `n` zero bytes, made piece by piece so that it costs its maker only the
// compressed bytes (a decompression bomb). Empty when zlib fails.
std::string gzip_of_zeros(std::uint64_t n, int level = 1);
std::string gunzip(std::string_view gz);  // empty on failure; tests compare the result anyway
// One zstd frame.
std::string zstd_compress(std::string_view bytes, int level = 3);
// Store keys spelled out independently of the product's own helpers.
std::string store_chunk_key(const Chunk& chunk);
std::string store_manifest_key(std::string_view build_id, std::string_view platform = "win-x64");
std::string store_channel_key(std::string_view channel, std::string_view platform = "win-x64");

// ---- the publishing key -------------------------------------------------------------------

using Seed = std::array<std::uint8_t, 32>;

// An Ed25519 key made from a fixed seed, so every run signs with the same key.
class TestKey {
 public:
  explicit TestKey(const Seed& seed);
  // The key the fixtures use unless a test asks for another one.
  static TestKey standard();
  // A second, unrelated key (for "signed by a key that is not trusted").
  static TestKey other();
  // 64 hex digits; nullopt when the text is not exactly that.
  static std::optional<TestKey> from_seed_hex(std::string_view hex);

  [[nodiscard]] const KeyBytes& public_key() const { return public_; }
  [[nodiscard]] std::string public_key_base64() const;
  [[nodiscard]] std::string id() const;  // first 8 hex digits of SHA-256(public key)
  [[nodiscard]] std::array<std::uint8_t, 64> sign(std::string_view message) const;
  // {id -> public key}, the map a launcher built with this key would trust.
  [[nodiscard]] TrustedKeys trusted() const;

 private:
  Seed seed_{};
  KeyBytes public_{};
};

// ---- build trees ---------------------------------------------------------------------------

struct SourceFile {
  std::string path;  // relative, "/" between folders
  std::string content;
  bool exec = false;
};

// Reads every regular file under `dir` (sorted by path; exec from the owner's x bit).
Result<std::vector<SourceFile>> read_tree(const std::filesystem::path& dir);
// Writes the files under `dir`, creating folders, setting the x bits.
Status write_tree(const std::filesystem::path& dir, const std::vector<SourceFile>& files);

struct SyntheticOptions {
  std::uint64_t seed = 1;
  int large_files = 3;              // half random (incompressible), half repetitive text
  std::size_t large_size = 3 << 20;
  int small_files = 40;             // sizes 0 .. small_max, mixed content
  std::size_t small_max = 8192;
  bool duplicate_file = true;       // one large file twice under another name (shared chunks)
};
// A deterministic game-like tree: an executable, paks, config files, some empty files.
std::vector<SourceFile> synthetic_tree(const SyntheticOptions& options = {});

// Random bytes (incompressible) and repetitive text (compressible), deterministic by seed.
std::string random_bytes(std::size_t size, std::uint64_t seed);
std::string compressible_bytes(std::size_t size, std::uint64_t seed);

// ---- publishing ----------------------------------------------------------------------------

enum class Compress {
  All,        // every chunk zstd-compressed where that makes it smaller
  None,       // every chunk stored raw
  Alternate,  // every other distinct chunk tried with zstd (the others raw)
};

struct BuildOptions {
  std::string build_id = "build-1";
  std::string platform = "win-x64";
  std::string created_at = "2024-05-01T12:00:00Z";
  std::uint64_t chunk_size = 1 << 20;
  Compress compress = Compress::All;
  int zstd_level = 3;
  std::optional<Launch> launch;  // default: the first exec file, else the first file
  // Last look at the manifest JSON before it is gzipped (add bad paths, drop fields, ...).
  std::function<void(ordered_json&)> edit_manifest;
  bool write_chunks = true;  // false: manifest only (to test a store missing its chunks)
};

struct PublishedBuild {
  std::string build_id;
  Manifest manifest;                // the records as the product reads them
  std::vector<Chunk> chunks;        // distinct chunks in first-use order
  std::string manifest_json;        // the JSON inside the gzip
  std::string manifest_gz;          // the bytes in the store
  std::string manifest_key;
  std::string manifest_sha256;
  // The chunks this publish put into the store that were not there before (the rest are shared
  // with builds published earlier): their number and their stored bytes.
  std::size_t added_chunks = 0;
  std::uint64_t added_bytes = 0;
};

struct ChannelOptions {
  std::string channel = "stable";
  std::uint64_t seq = 1;
  std::string platform = "win-x64";
  std::string min_launcher = "0.0.1";
  std::string published_at = "2024-05-01T12:00:00Z";
  std::optional<std::string> notes;
  // Overrides of signed fields (otherwise taken from the build).
  std::optional<std::string> manifest_key;
  std::optional<std::string> manifest_sha256;
  std::optional<std::uint64_t> manifest_bytes;
  std::function<void(ordered_json&)> edit_pointer;  // before signing
  std::optional<std::string> pointer_bytes;         // sign exactly these bytes instead
  // Changes the payload bytes after the signature was made over the original ones.
  std::function<void(std::string&)> tamper_after_signing;
  std::optional<std::string> key_id;                // envelope keyId other than the signer's
  std::function<void(ordered_json&)> edit_envelope;  // last look at the envelope
  const TestKey* signer = nullptr;                  // default: the publisher's key
};

struct PublishedChannel {
  std::string key;            // store key of the channel file
  Pointer pointer;            // what was meant to be signed (before any tampering)
  std::string pointer_bytes;  // the payload bytes as stored (after tampering)
  std::string envelope;       // the channel file's bytes
};

class Publisher {
 public:
  explicit Publisher(std::filesystem::path store_root, TestKey key = TestKey::standard());

  [[nodiscard]] const std::filesystem::path& store_root() const { return root_; }
  [[nodiscard]] const TestKey& key() const { return key_; }

  // Chunks and manifest of one build.
  [[nodiscard]] Result<PublishedBuild> publish_build(const std::vector<SourceFile>& files,
                                                     const BuildOptions& options = {}) const;
  // The signed channel file pointing at `build`.
  [[nodiscard]] Result<PublishedChannel> publish_channel(const PublishedBuild& build,
                                                         const ChannelOptions& options = {}) const;

  // Direct access to the store folder, for tests that damage it after publishing.
  [[nodiscard]] std::filesystem::path object_path(std::string_view key) const;
  [[nodiscard]] Status write_object(std::string_view key, std::string_view bytes) const;
  [[nodiscard]] Result<std::string> read_object(std::string_view key) const;
  [[nodiscard]] Status corrupt_object(std::string_view key, std::size_t offset = 0) const;  // flips one byte
  [[nodiscard]] Status remove_object(std::string_view key) const;

 private:
  std::filesystem::path root_;
  TestKey key_;
};

// Chunk list of one file's bytes (ids and raw sizes; storedSize set equal to size).
std::vector<Chunk> cut_chunks(std::string_view content, std::uint64_t chunk_size);

}  // namespace corbelwick::test
