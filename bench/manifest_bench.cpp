// Reading a large build manifest: how fast the stored gzip bytes become a checked Manifest, and
// how each step compares with inflating alone. Throughput is in bytes of JSON text per second.
//
// The synthetic build has 100,000 files (--files=N) and five chunks a file on average, written
// the way the publisher writes manifests (pretty-printed, two blanks per level).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format/records.hpp"
#include "paths/paths.hpp"
#include "files_arg.hpp"
#include "publisher.hpp"

namespace {

// Must hold its final value before the first call to fixture(), which builds the data once and
// never again; BM_ReadManifestJson later compares its file count with this number.
int g_files = 100000;
// The "chunking" size in the fixture's header repeats this number as literal text, so change both
// together.
constexpr std::uint64_t kMaxChunk = 1048576;

// One build in both forms; chunks counts the chunks of all files and is only reported.
struct Fixture {
  std::string json;
  std::string gz;
  std::size_t chunks = 0;
};

// Appends 64 hex digits, the length of a SHA-256: four draws of 16 digits each, lowest four bits
// first.
void append_hex(std::string& out, std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    std::uint64_t v = rng();
    for (int k = 0; k < 16; ++k) {
      out.push_back(kHex[v & 0xF]);
      v >>= 4;
    }
  }
}

// The file number in the name keeps paths distinct whatever folders are drawn. For i = 12345 the
// fixed parts are Group_012, Set_08 (12345 / 40 = 308, 308 % 25 = 8) and Asset_012345.
std::string make_path(int i, std::mt19937_64& rng) {
  static const char* const kRoots[] = {"Game/Content/Paks", "Game/Content/Movies", "Game/Binaries/Win64",
                                       "Engine/Content/Slate", "Game/Content/Localization/Game"};
  static const char* const kKinds[] = {"Maps", "Characters", "Props", "Materials", "Audio", "UI", "FX"};
  static const char* const kExt[] = {".uasset", ".uexp", ".ubulk", ".pak", ".utoc", ".ucas", ".locres"};
  char buf[200];
  std::snprintf(buf, sizeof buf, "%s/%s/Group_%03d/Set_%02d/Asset_%06d%s", kRoots[rng() % 5], kKinds[rng() % 7],
                i / 1000, (i / 40) % 25, i, kExt[rng() % 7]);
  return buf;
}

// Built on the first call and shared from then on. The benchmarks call it ahead of their timing
// loops, so generating and compressing the text is not measured.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    // The fixed seed gives repeated runs of one binary the same bytes to read.
    std::mt19937_64 rng(20260101);
    std::string& j = x.json;
    j.reserve(300u << 20);
    // BM_ValidateManifest passes this buildId as the expected one, so the two strings must stay
    // equal.
    j += "{\n  \"schema\": \"corbelwick.ue5.manifest/1\",\n  \"buildId\": \"2026.01.01-1\",\n"
         "  \"platform\": \"win-x64\",\n  \"createdAt\": \"2026-01-01T00:00:00Z\",\n"
         "  \"launch\": {\n    \"kind\": \"exe\",\n    \"path\": \"Game/Binaries/Win64/Game.exe\"\n  },\n"
         "  \"chunking\": {\n    \"algorithm\": \"fixed\",\n    \"size\": 1048576\n  },\n"
         "  \"totals\": {\n    \"files\": " + std::to_string(g_files) + "\n  },\n  \"files\": [\n";
    for (int i = 0; i < g_files; ++i) {
      // File 0 takes the launch path named in the header, so the launch entry points at a listed
      // file; it is also the only one marked exec.
      const std::string path = i == 0 ? std::string("Game/Binaries/Win64/Game.exe") : make_path(i, rng);
      const int n = 1 + static_cast<int>(rng() % 9);  // 5 chunks a file on average
      std::vector<std::uint64_t> sizes;
      std::uint64_t total = 0;
      for (int k = 0; k < n; ++k) {
        // Every chunk but the last is full, and the last has 1 to 1048576 bytes, never zero. With
        // n = 3 the total lies between 2097153 and 3145728.
        const std::uint64_t s = k + 1 < n ? kMaxChunk : 1 + rng() % kMaxChunk;
        sizes.push_back(s);
        total += s;
      }
      // The comma goes in front of every entry but the first, so the array ends without one.
      j += i == 0 ? "    {\n" : ",\n    {\n";
      j += "      \"path\": \"" + path + "\",\n      \"size\": " + std::to_string(total) + ",\n      \"sha256\": \"";
      append_hex(j, rng);
      j += "\",\n      \"exec\": ";
      j += i == 0 ? "true" : "false";
      j += ",\n      \"chunks\": [\n";
      for (int k = 0; k < n; ++k) {
        j += "        [\n          \"";
        append_hex(j, rng);
        // About half the chunks are stored at full size, the rest at just over half: 524289 for a
        // full chunk. A one-byte chunk gives 1 + 0 = 1, so stored is never zero or above the
        // chunk's size.
        const std::uint64_t stored = rng() % 2 == 0 ? sizes[k] : 1 + sizes[k] / 2;
        j += "\",\n          " + std::to_string(sizes[k]) + ",\n          " + std::to_string(stored) + "\n        ]";
        j += k + 1 < n ? ",\n" : "\n";
      }
      j += "      ]\n    }";
      x.chunks += static_cast<std::size_t>(n);
    }
    j += "\n  ]\n}";
    x.gz = corbelwick::test::gzip_compress(j);
    return x;
  }();
  return f;
}

// Call it after the timing loop, when the iteration count is final. Bytes are counted as JSON text
// even where the input is gzip, which makes the rates comparable.
void report(benchmark::State& state) {
  const Fixture& f = fixture();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.json.size()));
  state.counters["json_MiB"] = static_cast<double>(f.json.size()) / (1 << 20);
  state.counters["gzip_MiB"] = static_cast<double>(f.gz.size()) / (1 << 20);
  state.counters["chunks"] = static_cast<double>(f.chunks);
}

// (a) zlib inflate alone, into a buffer that is already large enough.
void BM_Inflate(benchmark::State& state) {
  const Fixture& f = fixture();
  // The spare byte leaves room in the output when inflate reaches the end of the stream.
  std::string out(f.json.size() + 1, '\0');
  for (auto _ : state) {
    z_stream zs{};
    // 15 is the largest window, 32 KiB; adding 16 makes zlib expect a gzip header and trailer.
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.gz.data()));
    zs.avail_in = static_cast<uInt>(f.gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH asks for the whole stream in one call, so anything but Z_STREAM_END is a failure.
    // SkipWithError does not leave the loop body, so inflateEnd still frees the state.
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END || zs.total_out != f.json.size()) state.SkipWithError("inflate");
    inflateEnd(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}

// The JSON reader alone: text to Manifest.
void BM_ReadManifestJson(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto m = corbelwick::read_manifest(f.json);
    // The count check catches a reader that succeeds but loses entries.
    if (!m || m->files.size() != static_cast<std::size_t>(g_files)) state.SkipWithError("read_manifest");
    benchmark::DoNotOptimize(m);
  }
  report(state);
}

// (b) parse_manifest: gzip bytes to Manifest (inflate + read + schema check).
void BM_ParseManifest(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto m = corbelwick::parse_manifest(f.gz);
    if (!m) state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m);
  }
  report(state);
}

// (c) validate_manifest on the parsed Manifest.
void BM_ValidateManifest(benchmark::State& state) {
  const Fixture& f = fixture();
  // Parsed once outside the loop, so only the validation is timed.
  const auto m = corbelwick::parse_manifest(f.gz);
  if (!m) {
    state.SkipWithError(m.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto ok = corbelwick::validate_manifest(*m, "2026.01.01-1");
    if (!ok) state.SkipWithError(ok.error().display().c_str());
    benchmark::DoNotOptimize(ok);
  }
  report(state);
}

// Registration happens before main, but the functions run later, when the file count is set. Each
// is repeated for at least about two seconds.
BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadManifestJson)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ValidateManifest)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  // Comes first because --files is not an option of the benchmark library, which reports arguments
  // it does not know.
  if (!corbelwick::bench::take_files_arg(argc, argv, g_files)) return 2;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
