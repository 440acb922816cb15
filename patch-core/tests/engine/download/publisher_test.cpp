// The publishing fixture is the ground truth of the download, assembly and update tests, so it
// is checked here against independent decoders and the product's own readers.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <zstd.h>

#include "keys/keys.hpp"
#include "keys/signature.hpp"
#include "publisher.hpp"
#include "temp_dir.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using namespace test;

// Equal sizes mark a chunk stored raw, so its bytes come back as they are; otherwise the whole
// object is decoded in one call into a buffer of the chunk's raw size. Nothing is asserted here: a
// decoding failure returns a short text, and callers notice it because that text matches neither
// the chunk id nor the file content.
std::string decode_stored(const Chunk& c, const std::string& stored) {
  if (c.storedSize == c.size) return stored;
  std::string raw(c.size, '\0');
  // The destination capacity is the raw size, so data that decodes to more than the chunk claims
  // gives an error. Data that decodes to less is trimmed to its real length below, and then its
  // hash differs.
  const std::size_t n = ZSTD_decompress(raw.data(), raw.size(), stored.data(), stored.size());
  if (ZSTD_isError(n)) return "zstd error";
  raw.resize(n);
  return raw;
}

TEST(Publisher, ChunksRebuildEveryFileForEachCompressionMode) {
  SyntheticOptions small;
  small.large_size = 200000;
  small.small_files = 12;
  const auto files = synthetic_tree(small);
  for (Compress mode : {Compress::All, Compress::None, Compress::Alternate}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir store;
    const Publisher pub(store.path());
    BuildOptions opts;
    opts.chunk_size = 65536;
    opts.compress = mode;
    auto build = pub.publish_build(files, opts);
    ASSERT_TRUE(build) << build.error().display();

    std::set<std::string> ids;
    std::size_t packed = 0, raw_stored = 0;
    for (std::size_t i = 0; i < build->chunks.size(); ++i) {
      const Chunk& c = build->chunks[i];
      // The build's list holds each id once, even if several files share a chunk; the files' own
      // lists, used further down, give the order for rebuilding.
      EXPECT_TRUE(ids.insert(c.id).second) << "chunk listed twice";
      auto stored = pub.read_object(store_chunk_key(c));
      ASSERT_TRUE(stored) << store_chunk_key(c);
      EXPECT_EQ(stored->size(), c.storedSize);
      EXPECT_EQ(sha256_hex_of(decode_stored(c, *stored)), c.id);
      (c.storedSize < c.size ? packed : raw_stored)++;
      // Under Alternate, chunks at odd positions in the build's list must be stored raw. Even
      // positions are left unchecked, since a chunk that does not shrink is stored raw there too.
      if (mode == Compress::None || (mode == Compress::Alternate && i % 2 == 1)) {
        EXPECT_EQ(c.storedSize, c.size);
      }
    }
    if (mode != Compress::None) {
      EXPECT_GT(packed, 0u);
    }
    EXPECT_GT(raw_stored, 0u);  // random content never shrinks

    // Must stop the test on a mismatch, because the loop indexes both lists with the same f.
    ASSERT_EQ(build->manifest.files.size(), files.size());
    for (std::size_t f = 0; f < files.size(); ++f) {
      const FileEntry& e = build->manifest.files[f];
      EXPECT_EQ(e.path, files[f].path);
      std::string rebuilt;
      for (const Chunk& c : e.chunks) rebuilt += decode_stored(c, *pub.read_object(store_chunk_key(c)));
      EXPECT_EQ(rebuilt, files[f].content) << e.path;
      EXPECT_EQ(e.sha256, sha256_hex_of(files[f].content));
    }
  }
}

TEST(Publisher, ManifestReadsBackThroughTheProductReader) {
  TempDir store;
  const Publisher pub(store.path());
  BuildOptions opts;
  opts.build_id = "b-42";
  opts.chunk_size = 4096;
  auto build = pub.publish_build({{"Game.exe", random_bytes(10000, 1), true}, {"data/a.txt", "", false}}, opts);
  ASSERT_TRUE(build);
  EXPECT_EQ(build->manifest_key, "ue5/builds/win-x64/b-42/manifest.json.gz");
  auto gz = pub.read_object(build->manifest_key);
  ASSERT_TRUE(gz);
  // The manifest hash covers the compressed bytes as stored, not the JSON inside them.
  EXPECT_EQ(sha256_hex_of(*gz), build->manifest_sha256);
  EXPECT_EQ(gunzip(*gz), build->manifest_json);

  auto parsed = parse_manifest(*gz);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->buildId, "b-42");
  EXPECT_EQ(parsed->launch.path, "Game.exe");
  ASSERT_EQ(parsed->files.size(), 2u);
  EXPECT_EQ(parsed->files[0].chunks, build->manifest.files[0].chunks);
  // 10000 bytes cut at 4096 give chunks of 4096, 4096 and 1808. The empty file has no chunks at
  // all, rather than one of length zero.
  EXPECT_EQ(parsed->files[0].chunks.size(), 3u);
  EXPECT_TRUE(parsed->files[1].chunks.empty());
  EXPECT_TRUE(parsed->files[0].exec);
}

TEST(Publisher, CountsAsAddedOnlyTheChunksTheStoreDidNotHold) {
  TempDir store;
  const Publisher pub(store.path());
  const std::vector<SourceFile> first = {
      {"Game.exe", random_bytes(10000, 1), true}, {"data/a.pak", random_bytes(8192, 2)}, {"build.txt", "build 1\n"}};
  std::vector<SourceFile> second = first;
  // The new label is as long as the old one, so the second build has the same number of chunks and
  // differs in one id only.
  second[2].content = "build 2\n";
  BuildOptions opts;
  opts.chunk_size = 4096;
  // Sums stored sizes, not raw ones, because added_bytes counts what lands in the store.
  const auto stored = [](const std::vector<Chunk>& chunks) {
    std::uint64_t sum = 0;
    for (const Chunk& c : chunks) sum += c.storedSize;
    return sum;
  };

  opts.build_id = "b-1";
  auto one = pub.publish_build(first, opts);
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->added_chunks, one->chunks.size());
  EXPECT_EQ(one->added_bytes, stored(one->chunks));

  // The next build shares everything but its label: only the label's chunk is new.
  opts.build_id = "b-2";
  auto two = pub.publish_build(second, opts);
  ASSERT_TRUE(two) << two.error().display();
  ASSERT_EQ(two->chunks.size(), one->chunks.size());
  const Chunk& label = two->manifest.files[2].chunks.at(0);
  EXPECT_EQ(two->added_chunks, 1u);
  EXPECT_EQ(two->added_bytes, label.storedSize);

  // The same build again adds nothing, and a build whose chunks are not written adds nothing.
  auto again = pub.publish_build(second, opts);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added_chunks, 0u);
  EXPECT_EQ(again->added_bytes, 0u);
  opts.build_id = "b-3";
  opts.write_chunks = false;
  // The content is new to the store, so the zero below comes from write_chunks being off and not
  // from chunks already present.
  auto unwritten = pub.publish_build({{"new.bin", random_bytes(5000, 3)}}, opts);
  ASSERT_TRUE(unwritten);
  EXPECT_EQ(unwritten->added_chunks, 0u);
}

TEST(Publisher, ChannelFileIsSignedOverThePayloadBytes) {
  TempDir store;
  const Publisher pub(store.path());
  auto build = pub.publish_build({{"Game.exe", "MZ", true}});
  ASSERT_TRUE(build);

  struct Case {
    const char* name;
    ChannelOptions options;
    bool verifies;
  };
  const TestKey other = TestKey::other();
  ChannelOptions tampered;
  // One space after the signed payload still leaves a pointer that parses with the same fields, so
  // the signature check is the only one whose result changes.
  tampered.tamper_after_signing = [](std::string& p) { p += " "; };
  ChannelOptions foreign;
  foreign.signer = &other;
  ChannelOptions beta;
  beta.channel = "beta";
  beta.seq = 9;
  beta.notes = "hello";
  // The foreign signer is kept out of this table, because the loop expects the publisher's own key
  // id in every envelope.
  const Case cases[] = {{"plain", {}, true}, {"beta", beta, true}, {"tampered", tampered, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = pub.publish_channel(*build, c.options);
    ASSERT_TRUE(ch);
    EXPECT_EQ(ch->key, "ue5/channels/" + c.options.channel + "/win-x64.json");
    auto env = read_envelope(*pub.read_object(ch->key));
    ASSERT_TRUE(env) << env.error();
    EXPECT_EQ(env->keyId, pub.key().id());
    auto payload = decode_base64_strict(env->payload);
    auto sig = decode_base64_strict(env->sig);
    ASSERT_TRUE(payload && sig);
    // The copy below writes into a fixed array of 64 bytes, so any other length has to end the
    // test first.
    ASSERT_EQ(sig->size(), 64u);
    // For the tampered case pointer_bytes already includes the added space: it holds what was
    // published, not what was signed.
    EXPECT_EQ(*payload, ch->pointer_bytes);
    std::array<std::uint8_t, 64> s{};
    std::copy(sig->begin(), sig->end(), s.begin());
    // Verification runs over the decoded payload exactly as it was carried, never over JSON
    // written out again.
    EXPECT_EQ(verify_pointer_signature(VerifyingKey{pub.key().public_key()}, *payload, s), c.verifies);
    auto pointer = read_pointer(*payload);
    ASSERT_TRUE(pointer) << pointer.error();
    EXPECT_EQ(pointer->seq, c.options.seq);
    EXPECT_EQ(pointer->notes, c.options.notes);
    EXPECT_EQ(pointer->manifestSha256, build->manifest_sha256);
    EXPECT_EQ(pointer->manifestBytes, build->manifest_gz.size());
  }
  auto ch = pub.publish_channel(*build, foreign);
  ASSERT_TRUE(ch);
  EXPECT_EQ(read_envelope(ch->envelope)->keyId, other.id());
  EXPECT_NE(other.id(), pub.key().id());
}

TEST(Publisher, KeysAreFixedBySeed) {
  // The standard key's seed is the bytes 0x40 to 0x5f: its public key and id, worked out apart
  // from this code.
  EXPECT_EQ(TestKey::standard().public_key_base64(), "JUO5L/EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0=");
  EXPECT_EQ(TestKey::standard().id(), "03396219");
  // The product's key_id must derive from the public key the same id that the fixture reports.
  EXPECT_EQ(key_id(TestKey::standard().public_key()), "03396219");
  auto from_hex = TestKey::from_seed_hex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
  ASSERT_TRUE(from_hex);
  EXPECT_EQ(from_hex->public_key_base64(), "JUO5L/EJVRFHatyDadtt3JM2ZaEZeN2hQE7hBmypVZ0=");
  // Two hex digits make one byte, while a seed needs 32, so no key comes back.
  EXPECT_FALSE(TestKey::from_seed_hex("40"));
  EXPECT_TRUE(is_curve_point(TestKey::standard().public_key()));
  EXPECT_EQ(TestKey::standard().trusted().count(TestKey::standard().id()), 1u);
}

}  // namespace
}  // namespace corbelwick
