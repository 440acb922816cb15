// fuzz_seeds OUT: writes the seed corpora, one folder per fuzz target, from the tests' fixture
// writers: a small build published with the fixtures' key, its channel file, pointer and
// manifest, the install state records, and the texts the readers' tests use.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <utility>
#include <string>
#include <string_view>
#include <system_error>

#include "format/records.hpp"
#include "publisher.hpp"

namespace {

using namespace corbelwick;
namespace fs = std::filesystem;

// Set once by main before the first seed() call; each seed's path is built on it.
fs::path g_out;
int g_count = 0;

// Writes one file at OUT/target/name, so the target must match the fuzz target's folder name. The
// bytes go out in binary mode, since newlines and gzip data must not be translated. A name used
// twice in one target replaces the earlier file, yet g_count still rises.
void seed(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ++g_count;
}

// Unwraps a result or ends the program with status 1. Both kinds of publish call pass through here
// before the first seed is written, so a failed publish leaves no partial corpus.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "fuzz_seeds: %s: %s\n", what, r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUT\n");
    return 2;
  }
  g_out = argv[1];
  std::error_code ec;
  // Whatever OUT already holds is deleted, so seeds from an earlier run cannot linger. A folder
  // that does not exist yet is no error.
  fs::remove_all(g_out, ec);
  const fs::path store = g_out / ".store";

  test::Publisher publisher(store);
  test::SyntheticOptions tree;
  tree.large_files = 1;
  tree.large_size = 40000;
  tree.small_files = 6;
  tree.small_max = 300;
  test::BuildOptions build_options;
  // Well under half of large_size, so the tree has content bigger than one chunk.
  build_options.chunk_size = 16384;
  const auto build = must(publisher.publish_build(test::synthetic_tree(tree), build_options), "publish_build");
  const auto channel = must(publisher.publish_channel(build), "publish_channel");
  // The second channel file carries quotes, backslashes, a non-ASCII letter and a newline, which
  // exercise JSON string escapes, and a minimum version with both pre-release and build parts.
  test::ChannelOptions with_notes;
  with_notes.seq = 7;
  with_notes.notes = "Fixes \"quotes\", back\\slashes and \u00e9\n";
  with_notes.min_launcher = "0.2.1-rc.1+5";
  const auto noted = must(publisher.publish_channel(build, with_notes), "publish_channel");
  // The store sits inside OUT and would look like another corpus folder. From here on only the
  // results held in memory and the publisher's key are used.
  fs::remove_all(store, ec);

  Installed installed{std::string(kInstalledSchema), "stable", "win-x64", build.build_id, 7,
                      build.manifest_sha256,        "2024-05-01T12:00:00Z", "0.2.1"};
  Journal journal{std::string(kJournalSchema), build.build_id, "committing",
                  {"Game/a.pak", "Game/Binaries/Game.exe"}, {"old.txt"}, {{"Game/run.sh", true}}, installed};
  const std::string keys_file =
      R"({"note": "test", "keys": {")" + publisher.key().id() + R"(": ")" + publisher.key().public_key_base64() + "\"}}";

  seed("records", "envelope", channel.envelope);
  seed("records", "envelope-notes", noted.envelope);
  seed("records", "pointer", channel.pointer_bytes);
  seed("records", "pointer-notes", noted.pointer_bytes);
  seed("records", "manifest", build.manifest_json);
  seed("records", "installed", serialize_installed(installed));
  seed("records", "journal", serialize_journal(journal));
  seed("records", "keys", keys_file);

  seed("manifest", "manifest.json.gz", build.manifest_gz);
  seed("manifest", "manifest.json", build.manifest_json);

  seed("channel", "channel", channel.envelope);
  seed("channel", "channel-notes", noted.envelope);
  seed("channel", "pointer", channel.pointer_bytes);
  seed("channel", "pointer-notes", noted.pointer_bytes);

  seed("paths", "manifest.json", build.manifest_json);
  std::string lines;
  for (const auto& file : build.manifest.files) lines += file.path + "\n";
  // Awkward paths: a trailing slash, a parent step, a doubled slash, a drive letter, a Windows
  // device name, a backslash and a folder differing only in case. The final newline also gives the
  // target an empty last line.
  lines += "Game/Content/Paks/\n../escape\nGame//double\nC:/drive\nGame/aux.txt\nGame/a\\b\nGAME/content/Paks/X.pak\n";
  seed("paths", "paths", lines);

  int n = 0;
  const std::string key_base64 = publisher.key().public_key_base64();
  // The first four decode to nothing, "f", "fo" and "foo", covering two, one and no padding
  // characters.
  for (std::string_view text : {std::string_view{}, std::string_view{"Zg=="}, std::string_view{"Zm8="},
                                std::string_view{"Zm9v"}, std::string_view{key_base64}}) {
    seed("base64", "b" + std::to_string(n++), text);
  }
  seed("base64", "payload", test::base64_encode(channel.envelope));

  n = 0;
  // Each text is a pair, because the version target splits its input at the first newline.
  // 18446744073709551615 is the largest unsigned 64-bit value.
  for (std::string_view text : {"0.2.1\n0.2.1-rc.1", "1.0.0-alpha.1\n1.0.0-alpha.beta", "1.0.0+001\n1.0.0+1",
                                "1.2.3----RC-SNAPSHOT.12.9.1--.12+788\n18446744073709551615.0.0",
                                "1.0.0-x.7.z.92\n1.0.0-0.3.7", "1.0.0-beta+exp.sha.5114f85\n1.0.0-beta.11"}) {
    seed("version", "v" + std::to_string(n++), text);
  }

  std::printf("fuzz_seeds: %d seeds in %s\n", g_count, g_out.c_str());
  return 0;
}
