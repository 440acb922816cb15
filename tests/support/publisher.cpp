/*
 * Turns a list of files into a signed store on disk whose chunks are named by their content.
 * publish_build cuts files into fixed-size chunks named by SHA-256, stores the distinct ones
 * packed or raw, and then writes a gzipped JSON manifest. publish_channel takes that result, so it
 * is called second, and writes a signed envelope that points at the manifest by key, hash and
 * size. Options can override those values, and edit hooks run at fixed points, so a store can be
 * made wrong in one chosen way. The remaining helpers make keys and file trees from fixed seeds
 * and damage or remove stored objects.
 */
#include "publisher.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>
#include <zstd.h>

#include "file_text.hpp"

namespace corbelwick::test {

namespace fs = std::filesystem;

namespace {

PatchError io_error(const std::error_code& ec, const std::string& what) {
  return PatchError::io(platform::SysError{platform::ErrorKind::Other, ec.value(), what + ": " + ec.message()});
}

// errno is copied first because building the message can change it.
PatchError io_errno(const std::string& what) {
  const int err = errno;
  return PatchError::io(platform::SysError{platform::ErrorKind::Other, err, what + ": " + std::strerror(err)});
}

Status write_bytes(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(io_error(ec, path.parent_path().string()));
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(io_errno(path.string()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a full disk may show only here; the check must come
  // after it.
  out.close();
  if (!out) return fail(io_errno(path.string()));
  return {};
}

// The file's bytes, or the reason they cannot be had.
Result<std::string> file_bytes(const fs::path& path) {
  auto bytes = try_read_file(path);
  if (!bytes) return fail(io_errno(path.string()));
  return std::move(*bytes);
}


}  // namespace

// ---- helpers ------------------------------------------------------------------------------

std::string sha256_hex_of(std::string_view bytes) {
  // Each byte gives two digits, high half first: 0x5a becomes "5a". Chunk ids, manifest hashes and
  // key ids all come from here, so they share this lowercase form.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. A 32-byte key needs 4 * 11 + 1 = 45, and the resize to n = 44 drops
  // the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string gzip_compress(std::string_view bytes, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // +16: gzip wrapper
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Feeds the same block of zeros again and again, so n may be far larger than memory. For 5 MiB the
// first pass takes 4 MiB without flushing and the second takes 1 MiB with Z_FINISH; for 0 the
// first pass finishes at once and gives a valid gzip of nothing. An empty result means failure.
std::string gzip_of_zeros(std::uint64_t n, int level) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const std::string piece(std::size_t{4} << 20, '\0');
  std::string buf(std::size_t{1} << 20, '\0');
  std::string out;
  for (std::uint64_t left = n;;) {
    const std::uint64_t take = std::min<std::uint64_t>(left, piece.size());
    left -= take;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(take);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf.data());
      zs.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return {};
      }
      out.append(buf.data(), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH) {
      deflateEnd(&zs);
      return rc == Z_STREAM_END ? out : std::string{};
    }
  }
}

std::string gunzip(std::string_view gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Runs until inflate reports something other than Z_OK. Only Z_STREAM_END means a complete
  // stream with a matching checksum; cut-off or damaged input ends with another code, and the part
  // already unpacked is dropped for an empty string.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string{};
}

std::string zstd_compress(std::string_view bytes, int level) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

// The extension comes from the two sizes, so storedSize must be final before the key is asked for.
// An id starting with ab, size 100 and storedSize 60 gives a .zst file under ue5/chunks/ab/; equal
// sizes give .bin.
std::string store_chunk_key(const Chunk& chunk) {
  return "ue5/chunks/" + chunk.id.substr(0, 2) + "/" + chunk.id + (chunk.storedSize < chunk.size ? ".zst" : ".bin");
}

std::string store_manifest_key(std::string_view build_id, std::string_view platform) {
  return "ue5/builds/" + std::string(platform) + "/" + std::string(build_id) + "/manifest.json.gz";
}

std::string store_channel_key(std::string_view channel, std::string_view platform) {
  return "ue5/channels/" + std::string(channel) + "/" + std::string(platform) + ".json";
}

// ---- TestKey ------------------------------------------------------------------------------

TestKey::TestKey(const Seed& seed) : seed_(seed) {
  // The public half is derived once here; sign builds the private key again from the seed each
  // time, so no OpenSSL handle outlives a call.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size());
  std::size_t len = public_.size();
  if (pkey != nullptr) EVP_PKEY_get_raw_public_key(pkey, public_.data(), &len);
  EVP_PKEY_free(pkey);
}

TestKey TestKey::standard() {
  Seed seed{};
  // Bytes 0x40, 0x41 and so on up to 0x5f: a fixed seed, so the key id and signatures are the same
  // in each run.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x40 + i);
  return TestKey(seed);
}

TestKey TestKey::other() {
  Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xa0 ^ (i * 7));
  return TestKey(seed);
}

// Takes exactly 64 hex digits in either case, two for a byte: "4f" is 4 * 16 + 15 = 79. The digits
// 404142 and so on up to 5f give the same key as standard().
std::optional<TestKey> TestKey::from_seed_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Seed seed{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return TestKey(seed);
}

std::string TestKey::public_key_base64() const {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

// The first four bytes of the SHA-256 of the raw public key, not of its Base64 text, as eight hex
// digits.
std::string TestKey::id() const {
  return sha256_hex_of(std::string_view(reinterpret_cast<const char*>(public_.data()), public_.size())).substr(0, 8);
}

std::array<std::uint8_t, 64> TestKey::sign(std::string_view message) const {
  std::array<std::uint8_t, 64> sig{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = sig.size();
  if (pkey != nullptr && ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return sig;
}

TrustedKeys TestKey::trusted() const {
  TrustedKeys keys;
  // Stored under id(), the value that publish_channel puts in keyId by default, so a reader can
  // look the key up by it.
  keys.emplace(id(), VerifyingKey{public_});
  return keys;
}

// ---- trees --------------------------------------------------------------------------------

Result<std::vector<SourceFile>> read_tree(const fs::path& dir) {
  std::vector<SourceFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return fail(io_error(ec, dir.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(io_error(ec, dir.string()));
    if (!it->is_regular_file(ec)) continue;
    auto content = file_bytes(it->path());
    if (!content) return fail(content.error());
    const auto perms = it->status(ec).permissions();
    files.push_back(SourceFile{fs::relative(it->path(), dir).generic_string(), std::move(*content),
                               (perms & fs::perms::owner_exec) != fs::perms::none});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is reported here.
  if (ec) return fail(io_error(ec, dir.string()));
  // Directory order is not specified; sorting makes the same tree give the same manifest order.
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

Status write_tree(const fs::path& dir, const std::vector<SourceFile>& files) {
  for (const auto& f : files) {
    const fs::path target = dir / fs::path(f.path);
    if (auto st = write_bytes(target, f.content); !st) return st;
    std::error_code ec;
    fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    f.exec ? fs::perm_options::add : fs::perm_options::remove, ec);
    if (ec) return fail(io_error(ec, target.string()));
  }
  return {};
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  Rng rng{seed};
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng.next();
    // The last copy may be shorter: 20 bytes are filled as 8, 8 and 4.
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return out;
}

std::string compressible_bytes(std::size_t size, std::uint64_t seed) {
  static constexpr std::string_view kWords[] = {"texture", "mesh", "shader", "level", "sound", "actor",
                                                "material", "[Section]", "=", "1920", "true", "\n"};
  Rng rng{seed};
  std::string out;
  // The loop may overshoot by up to nine bytes, as the longest word plus its space is ten; the
  // spare 16 avoids a reallocation, and the resize cuts the rest.
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[static_cast<std::size_t>(rng.below(std::size(kWords)))];
    out += ' ';
  }
  out.resize(size);
  return out;
}

std::vector<SourceFile> synthetic_tree(const SyntheticOptions& o) {
  Rng rng{o.seed};
  std::vector<SourceFile> files;
  files.push_back({"Game/Binaries/Win64/Game.exe", random_bytes(300000, o.seed * 31 + 1), true});
  for (int i = 0; i < o.large_files; ++i) {
    const std::uint64_t s = o.seed * 1000 + static_cast<std::uint64_t>(i);
    files.push_back({"Game/Content/Paks/pak" + std::to_string(i) + ".pak",
                     i % 2 == 0 ? random_bytes(o.large_size + static_cast<std::size_t>(i) * 4099, s)
                                : compressible_bytes(o.large_size + static_cast<std::size_t>(i) * 4099, s),
                     false});
  }
  if (o.duplicate_file && o.large_files > 0) {
    // Index 1 is pak0 while the list is still unsorted: the exe took index 0 and the first large
    // file follows. Equal content gives the copy the same chunk ids, so publishing stores those
    // chunks once.
    files.push_back({"Game/Content/Paks/copy_of_pak0.pak", files[1].content, false});
  }
  for (int i = 0; i < o.small_files; ++i) {
    const auto size = static_cast<std::size_t>(i % 10 == 9 ? 0 : rng.below(o.small_max + 1));
    const std::uint64_t s = o.seed * 7919 + static_cast<std::uint64_t>(i);
    const std::string dir = i % 3 == 0 ? "Game/Config/" : i % 3 == 1 ? "Game/Content/Data/" : "Engine/Extras/";
    // For i = 13 this gives Game/Content/Data/file_13.ini with compressible text and exec set,
    // since 13 is odd, 13 % 3 is 1 and 13 % 13 is 0. For i = 9 the file is empty.
    files.push_back({dir + "file_" + std::to_string(i) + (i % 2 ? ".ini" : ".dat"),
                     i % 2 ? compressible_bytes(size, s) : random_bytes(size, s), i % 13 == 0});
  }
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

// ---- publishing ---------------------------------------------------------------------------

std::vector<Chunk> cut_chunks(std::string_view content, std::uint64_t chunk_size) {
  std::vector<Chunk> chunks;
  // At least 1, as a step of zero would never end the loop. Ten bytes cut by 4 give 4, 4 and 2;
  // empty content gives no chunks.
  const std::size_t step = static_cast<std::size_t>(std::max<std::uint64_t>(chunk_size, 1));
  for (std::size_t off = 0; off < content.size(); off += step) {
    const std::string_view piece = content.substr(off, step);
    chunks.push_back(Chunk{sha256_hex_of(piece), piece.size(), piece.size()});
  }
  return chunks;
}

Publisher::Publisher(fs::path store_root, TestKey key) : root_(std::move(store_root)), key_(std::move(key)) {}

fs::path Publisher::object_path(std::string_view key) const { return root_ / fs::path(std::string(key)); }

Status Publisher::write_object(std::string_view key, std::string_view bytes) const {
  return write_bytes(object_path(key), bytes);
}

Result<std::string> Publisher::read_object(std::string_view key) const { return file_bytes(object_path(key)); }

Status Publisher::corrupt_object(std::string_view key, std::size_t offset) const {
  auto bytes = read_object(key);
  if (!bytes) return fail(bytes.error());
  // An empty object has no byte to change, and the modulo below would divide by zero. Otherwise
  // offset wraps around the size, and XOR with a nonzero value is sure to change the byte; the
  // same call made again restores it.
  if (bytes->empty()) return fail(PatchError::refused("empty object " + std::string(key)));
  (*bytes)[offset % bytes->size()] ^= 0x5a;
  return write_object(key, *bytes);
}

Status Publisher::remove_object(std::string_view key) const {
  std::error_code ec;
  // An object that does not exist is no error: remove then returns false and leaves ec clear.
  fs::remove(object_path(key), ec);
  if (ec) return fail(io_error(ec, std::string(key)));
  return {};
}

// Chunks are written as they are met and the manifest last, so a failure on the way does not leave
// a new manifest that names chunks not yet written.
Result<PublishedBuild> Publisher::publish_build(const std::vector<SourceFile>& files, const BuildOptions& o) const {
  PublishedBuild out;
  out.build_id = o.build_id;
  // One decision per distinct chunk, so every mention of an id carries the same storedSize.
  std::map<std::string, std::uint64_t> stored_size;
  std::uint64_t total_bytes = 0;
  std::uint64_t stored_bytes = 0;
  ordered_json jfiles = ordered_json::array();

  for (const auto& f : files) {
    std::vector<Chunk> chunks = cut_chunks(f.content, o.chunk_size);
    std::size_t off = 0;
    ordered_json jchunks = ordered_json::array();
    for (auto& c : chunks) {
      const std::string_view raw = std::string_view(f.content).substr(off, c.size);
      off += c.size;
      auto known = stored_size.find(c.id);
      if (known == stored_size.end()) {
        // out.chunks holds the distinct chunks so far, so Alternate tries zstd on the first,
        // third, fifth and so on; repeated chunks do not shift the pattern.
        const bool try_zstd = o.compress == Compress::All ||
                              (o.compress == Compress::Alternate && out.chunks.size() % 2 == 0);
        std::string zst = try_zstd ? zstd_compress(raw, o.zstd_level) : std::string{};
        // A packed form that is not smaller is dropped. That keeps storedSize below size for
        // packed chunks alone, which is what store_chunk_key goes by.
        const bool packed = try_zstd && !zst.empty() && zst.size() < raw.size();
        c.storedSize = packed ? zst.size() : raw.size();
        if (o.write_chunks) {
          const std::string key = store_chunk_key(c);
          std::error_code ec;
          // Asked before the write, which would make it exist. The chunk is written again even
          // when present.
          if (!fs::exists(object_path(key), ec)) {
            ++out.added_chunks;
            out.added_bytes += c.storedSize;
          }
          if (auto st = write_object(key, packed ? std::string_view(zst) : raw); !st) return fail(st.error());
        }
        known = stored_size.emplace(c.id, c.storedSize).first;
        out.chunks.push_back(c);
        stored_bytes += c.storedSize;
      }
      // A repeated chunk takes the storedSize settled at its first mention; cut_chunks gave it the
      // raw size.
      c.storedSize = known->second;
      jchunks.push_back(ordered_json::array({c.id, c.size, c.storedSize}));
    }
    total_bytes += f.content.size();
    jfiles.push_back(ordered_json{{"path", f.path},
                                  {"size", f.content.size()},
                                  {"sha256", sha256_hex_of(f.content)},
                                  {"exec", f.exec},
                                  {"chunks", std::move(jchunks)}});
    out.manifest.files.push_back(
        FileEntry{f.path, f.content.size(), sha256_hex_of(f.content), f.exec, std::move(chunks)});
  }

  Launch launch;
  if (o.launch) {
    launch = *o.launch;
  } else if (!files.empty()) {
    auto exe = std::find_if(files.begin(), files.end(), [](const SourceFile& f) { return f.exec; });
    launch = Launch{"exe", (exe != files.end() ? *exe : files.front()).path};
  } else {
    launch = Launch{"exe", "Game.exe"};
  }

  ordered_json manifest{
      {"schema", std::string(kManifestSchema)},
      {"buildId", o.build_id},
      {"platform", o.platform},
      {"createdAt", o.created_at},
      {"launch", {{"kind", launch.kind}, {"path", launch.path}}},
      {"chunking", {{"mode", "fixed"}, {"chunkSize", o.chunk_size}, {"hash", "sha256"}, {"compression", "zstd"}}},
      {"totals",
       {{"files", files.size()}, {"bytes", total_bytes}, {"chunks", out.chunks.size()}, {"storedBytes", stored_bytes}}},
      {"files", std::move(jfiles)},
  };
  out.manifest.schema = std::string(kManifestSchema);
  out.manifest.buildId = o.build_id;
  out.manifest.platform = o.platform;
  out.manifest.createdAt = o.created_at;
  out.manifest.launch = launch;
  // Dumping and parsing turns the ordered_json part into plain nlohmann::json.
  out.manifest.chunking = nlohmann::json::parse(manifest["chunking"].dump());
  out.manifest.totals = nlohmann::json::parse(manifest["totals"].dump());

  // Runs after out.manifest is filled and before hashing: the struct keeps the unedited values,
  // while the written bytes and manifest_sha256 follow the edit.
  if (o.edit_manifest) o.edit_manifest(manifest);
  out.manifest_json = manifest.dump(2);
  out.manifest_gz = gzip_compress(out.manifest_json);
  out.manifest_key = store_manifest_key(o.build_id, o.platform);
  out.manifest_sha256 = sha256_hex_of(out.manifest_gz);
  if (auto st = write_object(out.manifest_key, out.manifest_gz); !st) return fail(st.error());
  return out;
}

Result<PublishedChannel> Publisher::publish_channel(const PublishedBuild& build, const ChannelOptions& o) const {
  const TestKey& signer = o.signer != nullptr ? *o.signer : key_;
  PublishedChannel out;
  Pointer& p = out.pointer;
  p.schema = std::string(kPointerSchema);
  p.channel = o.channel;
  p.platform = o.platform;
  p.seq = o.seq;
  p.buildId = build.build_id;
  // Each override replaces one value from the build, so the signed pointer can name a manifest,
  // hash or size that does not match the store.
  p.manifestKey = o.manifest_key.value_or(build.manifest_key);
  p.manifestSha256 = o.manifest_sha256.value_or(build.manifest_sha256);
  p.manifestBytes = o.manifest_bytes.value_or(build.manifest_gz.size());
  p.minLauncher = o.min_launcher;
  p.publishedAt = o.published_at;
  p.notes = o.notes;

  std::string payload;
  if (o.pointer_bytes) {
    // Replaces the payload as a whole, so edit_pointer is not called and out.pointer may differ
    // from what is signed.
    payload = *o.pointer_bytes;
  } else {
    ordered_json jp{{"schema", p.schema},           {"channel", p.channel},
                    {"platform", p.platform},       {"seq", p.seq},
                    {"buildId", p.buildId},         {"manifestKey", p.manifestKey},
                    {"manifestSha256", p.manifestSha256}, {"manifestBytes", p.manifestBytes},
                    {"minLauncher", p.minLauncher}, {"publishedAt", p.publishedAt}};
    if (p.notes) jp["notes"] = *p.notes;
    if (o.edit_pointer) o.edit_pointer(jp);
    payload = jp.dump();
  }
  // Signs the exact payload bytes, and the envelope carries the payload in Base64, so a reader can
  // check it without building the JSON again. A change made by tamper_after_signing keeps the old
  // signature, which then no longer fits.
  const auto sig = signer.sign(payload);
  if (o.tamper_after_signing) o.tamper_after_signing(payload);
  out.pointer_bytes = payload;

  ordered_json env{{"schema", std::string(kChannelSchema)},
                   {"keyId", o.key_id.value_or(signer.id())},
                   {"payload", base64_encode(payload)},
                   {"sig", base64_encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()))}};
  // The last hook: it sees the finished envelope, signature included, and nothing is signed again
  // after it.
  if (o.edit_envelope) o.edit_envelope(env);
  out.envelope = env.dump(2);
  out.key = store_channel_key(o.channel, o.platform);
  if (auto st = write_object(out.key, out.envelope); !st) return fail(st.error());
  return out;
}

}  // namespace corbelwick::test
