#pragma once
// The records of the build store and of the install state folder, their readers and writers.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/error.hpp"

namespace corbelwick {

inline constexpr std::string_view kPlatform = "win-x64";
inline constexpr std::string_view kChannelStable = "stable";
inline constexpr std::string_view kChannelBeta = "beta";

inline constexpr std::string_view kChannelSchema = "corbelwick.ue5.channel/1";
inline constexpr std::string_view kPointerSchema = "corbelwick.ue5.pointer/1";
inline constexpr std::string_view kManifestSchema = "corbelwick.ue5.manifest/1";
inline constexpr std::string_view kInstalledSchema = "corbelwick.ue5.installed/1";
inline constexpr std::string_view kJournalSchema = "corbelwick.ue5.journal/1";

// Largest manifest accepted after gunzip.
inline constexpr std::uint64_t kMaxManifestJson = 268435456;

struct Envelope {
  std::string schema;
  std::string keyId;
  std::string payload;
  std::string sig;
};

struct Pointer {
  std::string schema;
  std::string channel;
  std::string platform;
  std::uint64_t seq = 0;
  std::string buildId;
  std::string manifestKey;
  std::string manifestSha256;
  std::uint64_t manifestBytes = 0;
  std::string minLauncher;
  std::string publishedAt;
  std::optional<std::string> notes;
};

struct Launch {
  std::string kind;
  std::string path;
};

struct Chunk {
  std::string id;
  std::uint64_t size = 0;
  std::uint64_t storedSize = 0;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  bool exec = false;
  std::vector<Chunk> chunks;
};

struct Manifest {
  std::string schema;
  std::string buildId;
  std::string platform;
  std::string createdAt;
  Launch launch;
  nlohmann::json chunking;
  nlohmann::json totals;
  std::vector<FileEntry> files;
  std::optional<nlohmann::json> buildInfo;
};

struct Installed {
  std::string schema;
  std::string channel;
  std::string platform;
  std::string buildId;
  std::uint64_t seq = 0;
  std::string manifestSha256;
  std::string installedAt;
  std::string launcherVersion;
  friend bool operator==(const Installed&, const Installed&) = default;
};

struct ChmodEntry {
  std::string path;
  bool exec = false;
  friend bool operator==(const ChmodEntry&, const ChmodEntry&) = default;
};

struct Journal {
  std::string schema;
  std::string buildId;
  std::string state;
  std::vector<std::string> moves;
  std::vector<std::string> deletes;
  std::vector<ChmodEntry> chmod;
  Installed installed;
  friend bool operator==(const Journal&, const Journal&) = default;
};

// Readers: one JSON document in, the record or the reader's error text
// ("missing field `seq` at line 1 column 180") out. Callers add their own prefix.
std::expected<Envelope, std::string> read_envelope(std::string_view json);
std::expected<Pointer, std::string> read_pointer(std::string_view json);
std::expected<Manifest, std::string> read_manifest(std::string_view json);
std::expected<Installed, std::string> read_installed(std::string_view json);
std::expected<Journal, std::string> read_journal(std::string_view json);

// keys/trusted.json: the "keys" member as id -> key text (a later duplicate id replaces the
// earlier one); expecting text "struct File".
std::expected<std::map<std::string, std::string>, std::string> read_key_file(std::string_view json);

// gzip bytes exactly as stored -> Manifest (schema checked, content rules not applied).
Result<Manifest> parse_manifest(std::string_view gzip_bytes);

// The exact bytes of installed.json and journal.json.
std::string serialize_installed(const Installed& record);
std::string serialize_journal(const Journal& record);

// Store keys.
std::string channel_key(std::string_view channel, std::string_view platform);
std::string manifest_key(std::string_view platform, std::string_view buildId);
std::string default_channel_key();
std::string chunk_store_key(const Chunk& chunk);

}  // namespace corbelwick
