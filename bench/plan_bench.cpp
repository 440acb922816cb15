// Planning an update of a large build (100,000 files by default, --files=N; five chunks a file
// on average) against an install folder that holds the previous build, beside parsing the new
// build's manifest.
// The install folder's files are sparse: planning only looks at their sizes.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/plan.hpp"
#include "engine/state.hpp"
#include "format/records.hpp"
#include "files_arg.hpp"
#include "publisher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corbelwick;

// Both builds are generated from this count, so it must not change once set_up has begun.
std::size_t g_files = 100000;
// Every chunk has exactly this size, so a file's size is its chunk count times this, in the
// manifest and on disk alike.
constexpr std::uint64_t kChunkSize = 65536;

// Each step can be undone, so different inputs always give different outputs; fake_id relies on
// that.
std::uint64_t mix(std::uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A distinct 64-hex-digit chunk id per number.
std::string fake_id(std::uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int w = 0; w < 4; ++w) {
    // Each id mixes its own four inputs: n = 1 uses 4 to 7, n = 2 uses 8 to 11. No two numbers
    // share a word until n * 4 overflows.
    std::uint64_t v = mix(n * 4 + static_cast<std::uint64_t>(w));
    for (int i = 0; i < 16; ++i, v >>= 4) out[static_cast<std::size_t>(w * 16 + i)] = kDigits[v & 15];
  }
  return out;
}

// A chunk number stands for content: the same number in both builds becomes the same id, so the
// chunk counts as unchanged.
struct FileSpec {
  std::string path;
  std::vector<std::uint64_t> chunk_numbers;
};

// The old build: 1 to 9 chunks per file, 5 on average. The new one changes the first chunk of
// every tenth file, drops every fiftieth and adds one file for every hundred.
std::vector<FileSpec> build_files(bool next) {
  std::vector<FileSpec> files;
  files.reserve(g_files + g_files / 100);
  std::uint64_t chunk = 0;
  char name[64];
  for (std::size_t i = 0; i < g_files; ++i) {
    const std::size_t n = 1 + (i % 9);
    FileSpec f;
    std::snprintf(name, sizeof name, "Content/d%03zu/f%06zu.pak", i % 200, i);
    f.path = name;
    // Numbers are taken before the test for dropped files. If a dropped file took none, all later
    // chunks would get other numbers than in the old build and look new.
    for (std::size_t k = 0; k < n; ++k) f.chunk_numbers.push_back(chunk++);
    if (next) {
      if (i % 50 == 1) continue;
      // Moves the chunk to a range the old build does not use: by default its numbers end at
      // 499995. No file is both changed and dropped, since i % 50 == 1 never gives a multiple of
      // ten.
      if (i % 10 == 0) f.chunk_numbers[0] += 100000000;
    }
    files.push_back(std::move(f));
  }
  if (next) {
    for (std::size_t i = 0; i < g_files / 100; ++i) {
      std::snprintf(name, sizeof name, "Content/new/n%06zu.pak", i);
      // Two chunks per added file from a third range: i = 3 gets 200000006 and 200000007. By
      // default the new build has 100000 - 2000 + 1000 = 99000 files.
      files.push_back(FileSpec{name, {200000000 + 2 * i, 200000001 + 2 * i}});
    }
  }
  return files;
}

std::string manifest_json(const std::string& build_id, const std::vector<FileSpec>& files) {
  std::string out;
  // An average entry takes about 150 bytes plus five chunks of about 81, close to 560.
  out.reserve(files.size() * 560);
  out += R"({"schema":"corbelwick.ue5.manifest/1","buildId":")" + build_id +
         R"(","platform":"win-x64","createdAt":"2026-01-01T00:00:00Z","launch":{"kind":"exe","path":"Content"},)"
         R"("chunking":{},"totals":{},"files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileSpec& f = files[i];
    if (i != 0) out += ',';
    // The file's hash follows its first chunk, the one build_files changes, so a changed file gets
    // a new hash too. The offset keeps these numbers apart from the chunk numbers. Every file has
    // at least one chunk, so index 0 exists.
    out += R"({"path":")" + f.path + R"(","size":)" + std::to_string(f.chunk_numbers.size() * kChunkSize) +
           R"(,"sha256":")" + fake_id(f.chunk_numbers[0] + 900000000) + R"(","exec":false,"chunks":[)";
    for (std::size_t k = 0; k < f.chunk_numbers.size(); ++k) {
      if (k != 0) out += ',';
      out += "[\"" + fake_id(f.chunk_numbers[k]) + "\"," + std::to_string(kChunkSize) + ',' +
             std::to_string(kChunkSize / 2) + ']';
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// dir is the temporary folder that main removes at the end; root is the install folder inside it.
// next is the parsed form of new_gz, and chunks counts its chunks.
struct World {
  fs::path dir;
  fs::path root;
  std::optional<platform::Dir> root_dir;  // opened once, as a job opens it
  std::string new_gz;
  Manifest next;
  std::size_t chunks = 0;
};

// Null until set_up has finished; the benchmarks use it unchecked.
World* g_world = nullptr;

void set_up() {
  auto* w = new World;
  // On Linux /dev/shm is held in memory, which keeps disk speed out of the results where it is
  // writable.
  const fs::path base = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / "corbelwick-plan-bench-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  w->dir = tmpl;
  w->root = w->dir / "game";

  const std::vector<FileSpec> old_files = build_files(false);
  const std::string old_gz = test::gzip_compress(manifest_json("old", old_files));
  for (const FileSpec& f : old_files) {
    const fs::path p = w->root / f.path;
    fs::create_directories(p.parent_path());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ftruncate sets the length without writing data: a file of five chunks shows 327680 bytes but
    // takes almost no space.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(f.chunk_numbers.size() * kChunkSize)) != 0) {
      throw std::runtime_error("cannot create " + p.string());
    }
    ::close(fd);
  }
  // The hash must be that of the very gzip bytes written below as the manifest copy, since loading
  // the install state hashes that copy.
  Installed record{std::string(kInstalledSchema), "stable", "win-x64", "old", 1, test::sha256_hex_of(old_gz),
                   "2026-01-01T00:00:00.000Z", "0.2.1"};
  w->root_dir = open_install_dir(w->root);
  // The tests stop at the first failure, so installed.json is written only after its manifest
  // copy.
  if (!w->root_dir || !write_atomic(*w->root_dir, ".corbelwick/manifest.json.gz", old_gz) ||
      !write_atomic(*w->root_dir, ".corbelwick/installed.json", serialize_installed(record))) {
    throw std::runtime_error("cannot write the install state");
  }

  w->new_gz = test::gzip_compress(manifest_json("new", build_files(true)));
  auto parsed = parse_manifest(w->new_gz);
  if (!parsed) throw std::runtime_error(parsed.error().display());
  w->next = std::move(*parsed);
  for (const FileEntry& f : w->next.files) w->chunks += f.chunks.size();
  g_world = w;
}

void BM_ParseManifest(benchmark::State& state) {
  for (auto _ : state) {
    auto m = parse_manifest(g_world->new_gz);
    if (!m) state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.counters["files"] = static_cast<double>(g_world->next.files.size());
  state.counters["chunks"] = static_cast<double>(g_world->chunks);
  state.counters["gzipMiB"] = static_cast<double>(g_world->new_gz.size()) / 1048576.0;
}

// What the channel check does before it plans, once: reading, hashing and parsing the
// installed build's manifest copy.
void BM_LoadInstalled(benchmark::State& state) {
  for (auto _ : state) {
    auto s = load_installed(g_world->root_dir);
    // Two tests, because the load can fail or can succeed with nothing in it.
    if (!s || !*s) state.SkipWithError("load_installed failed");
    benchmark::DoNotOptimize(s);
  }
}

// The plan alone, against the install state its caller loaded.
void BM_PlanUpdate(benchmark::State& state) {
  const std::unordered_set<std::string> none;
  // Loaded once before the loop, so its cost stays with BM_LoadInstalled.
  auto installed = load_installed(g_world->root_dir);
  if (!installed || !*installed) {
    state.SkipWithError("load_installed failed");
    return;
  }
  for (auto _ : state) {
    auto plan = plan_update(g_world->root_dir, *installed, g_world->next.files, none);
    if (!plan) {
      state.SkipWithError(plan.error().display().c_str());
      // Leaves at once, because the lines below read the plan's contents.
      break;
    }
    // Assigned, not added up, so the counters show the last pass; every pass plans from the same
    // input.
    state.counters["stage"] = static_cast<double>(plan->stage.size());
    state.counters["download"] = static_cast<double>(plan->download.size());
    state.counters["sources"] = static_cast<double>(plan->sources.size());
    state.counters["deletes"] = static_cast<double>(plan->deletes.size());
    benchmark::DoNotOptimize(plan);
  }
}

// Three fixed passes each, instead of letting the library pick a count.
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadInstalled)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlanUpdate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (!corbelwick::bench::take_files_arg(argc, argv, g_files)) return 2;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Runs after the argument checks, so a bad command line creates no folder, and before the
  // benchmarks, which need g_world.
  set_up();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With an error code, a failed removal does not throw. It must come before the delete, which
  // frees the path.
  fs::remove_all(g_world->dir, ec);
  delete g_world;
  return 0;
}
