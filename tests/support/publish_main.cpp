// publish: puts a folder of files into a store folder as a signed build, for benchmarks and
// demos. Never part of the shipped program.
//
//   publish --store DIR --build-id ID --channel C --seq N [--chunk-size BYTES]
//           [--compress all|none|mixed] [--key-seed HEX] [--min-launcher VERSION] SOURCE_DIR

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include "publisher.hpp"

namespace {

using namespace corbelwick;
using namespace corbelwick::test;

// The moment of publishing, as the manifest and the channel file write it.
std::string now_utc() {
  // Seconds are the finest unit, in UTC as the trailing Z says. strftime returns the number of
  // characters it wrote, which becomes the string's length.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 32> text{};
  return std::string(text.data(), std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc));
}

// Returns 2 for a wrong command line; main returns 1 when reading or publishing fails.
int usage(std::string_view problem) {
  std::cerr << "publish: " << problem << "\n"
            << "usage: publish --store DIR --build-id ID --channel C --seq N [--chunk-size BYTES]\n"
               "               [--compress all|none|mixed] [--key-seed HEX] [--min-launcher VERSION] SOURCE_DIR\n";
  return 2;
}

// The whole text must be digits: "12" passes, while "", "-1", "12x" and numbers above 64 bits
// fail. A failed parse may still change out, as "12x" leaves 12 there, so callers give up on
// false.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::string store, build_id, channel, source, key_seed;
  std::string min_launcher = "0.0.1";
  std::uint64_t seq = 0, chunk_size = 1 << 20;
  // 0 is a valid sequence number, so seq alone cannot show that --seq was given.
  bool have_seq = false;
  Compress compress = Compress::All;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the option's value and moves i past it. It does not look at the
    // text, so in --store --seq the folder becomes "--seq".
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--store") {
      if (!value(store)) return usage("--store needs a folder");
    } else if (arg == "--build-id") {
      if (!value(build_id)) return usage("--build-id needs a value");
    } else if (arg == "--channel") {
      if (!value(channel)) return usage("--channel needs a value");
    } else if (arg == "--seq") {
      if (!value(v) || !parse_u64(v, seq)) return usage("--seq needs a whole number");
      have_seq = true;
    } else if (arg == "--chunk-size") {
      if (!value(v) || !parse_u64(v, chunk_size) || chunk_size == 0) return usage("--chunk-size needs a positive number");
    } else if (arg == "--compress") {
      // mixed tries zstd on every other distinct chunk, so one store can hold both .zst and .bin
      // chunks.
      if (!value(v)) return usage("--compress needs all, none or mixed");
      if (v == "all") compress = Compress::All;
      else if (v == "none") compress = Compress::None;
      else if (v == "mixed") compress = Compress::Alternate;
      else return usage("--compress needs all, none or mixed");
    } else if (arg == "--key-seed") {
      if (!value(key_seed)) return usage("--key-seed needs 64 hex digits");
    } else if (arg == "--min-launcher") {
      if (!value(min_launcher)) return usage("--min-launcher needs a version");
    } else if (arg.starts_with("--")) {
      // Stays after the known options and before the source folder, so a mistyped option is not
      // taken for a folder.
      return usage("unknown option " + std::string(arg));
    } else if (source.empty()) {
      source = arg;
    } else {
      return usage("more than one source folder");
    }
  }
  if (store.empty() || build_id.empty() || channel.empty() || !have_seq || source.empty()) {
    return usage("--store, --build-id, --channel, --seq and a source folder are required");
  }

  // Without --key-seed the fixed test key signs, so repeated runs print the same keyId and
  // publicKey.
  std::optional<TestKey> key = TestKey::standard();
  if (!key_seed.empty()) {
    key = TestKey::from_seed_hex(key_seed);
    if (!key) return usage("--key-seed needs 64 hex digits");
  }

  auto files = read_tree(source);
  if (!files) {
    std::cerr << "publish: " << files.error().display() << "\n";
    return 1;
  }
  const Publisher publisher(store, *key);
  // One time for both, so the manifest's createdAt equals the pointer's publishedAt.
  const std::string published_at = now_utc();
  BuildOptions build_options;
  build_options.created_at = published_at;
  build_options.build_id = build_id;
  build_options.chunk_size = chunk_size;
  build_options.compress = compress;
  // The build goes first: publish_channel needs its manifest key, hash and size, and a channel
  // file written earlier would point at a manifest not yet in the store. If this fails, the
  // channel file is left as it was.
  auto build = publisher.publish_build(*files, build_options);
  if (!build) {
    std::cerr << "publish: " << build.error().display() << "\n";
    return 1;
  }
  ChannelOptions channel_options;
  channel_options.channel = channel;
  channel_options.seq = seq;
  channel_options.min_launcher = min_launcher;
  channel_options.published_at = published_at;
  auto pointer = publisher.publish_channel(*build, channel_options);
  if (!pointer) {
    std::cerr << "publish: " << pointer.error().display() << "\n";
    return 1;
  }

  std::uint64_t stored = 0;
  // build->chunks holds each distinct chunk once, so a chunk shared by two files counts once here.
  for (const auto& c : build->chunks) stored += c.storedSize;
  std::cout << "keyId " << key->id() << "\n"
            << "publicKey " << key->public_key_base64() << "\n"
            << "channel " << pointer->key << "\n"
            << "manifest " << build->manifest_key << " " << build->manifest_sha256 << " "
            << build->manifest_gz.size() << "\n"
            << "files " << files->size() << ", chunks " << build->chunks.size() << ", stored bytes " << stored
            << " (the whole build)\n"
            << "added chunks " << build->added_chunks << ", stored bytes " << build->added_bytes
            << " (not in the store before)\n";
  return 0;
}
