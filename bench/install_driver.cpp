// install_driver: the moving parts of the install benchmark (bench/run).
// Each sub-command does one thing so that the script can time it from outside, with
// /usr/bin/time for the peak memory, beside the reference tools timed the same way.
//
//   install_driver generate DIR [--mib N]      write the synthetic game build (default 2048 MiB)
//   install_driver mutate DIR --to NEW_DIR     the next build: NEW_DIR holds DIR's files, every
//                                              tenth of them changed; prints the changed paths
//   install_driver serve STORE_DIR             nginx on loopback over the store; prints the URL,
//                                              runs until SIGTERM or SIGINT
//   install_driver install --store URL --root DIR [--workers N] [--channel C]
//                                              channel check and update into DIR, with a
//                                              breakdown of where the time went
//   install_driver verify --root DIR           verification of the install in DIR
//
// Never part of the shipped program: it trusts the fixed test publishing key.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/apply.hpp"
#include "engine/prepare.hpp"
#include "engine/state.hpp"
#include "engine/store.hpp"
#include "engine/verify.hpp"
#include "nginx.hpp"
#include "publisher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corbelwick;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

int usage(std::string_view problem) {
  std::cerr << "install_driver: " << problem << "\n"
            << "usage: install_driver generate DIR [--mib N]\n"
               "       install_driver mutate DIR --to NEW_DIR\n"
               "       install_driver serve STORE_DIR\n"
               "       install_driver install --store URL --root DIR [--workers N] [--channel C]\n"
               "       install_driver verify --root DIR\n";
  return 2;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// ---- generate ------------------------------------------------------------------------------

// xoshiro256**: fast enough that writing 2 GiB is bound by the disk, and the same every run.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& w : s_) {
      seed += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

// Three kinds of content, so that the store holds raw chunks (zstd gains nothing), chunks
// that shrink to about half (entropy-coded, the slowest to decode) and ones that shrink a lot.
enum class Kind { Random, Dense, Text };

void fill(std::string& out, std::size_t n, Kind kind, Rng& rng) {
  const std::size_t start = out.size();
  out.resize(start + n);
  char* p = out.data() + start;
  switch (kind) {
    case Kind::Random:
      for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng.next();
        std::memcpy(p + i, &v, std::min<std::size_t>(8, n - i));
      }
      break;
    case Kind::Dense:
      // Sixteen byte values: about four bits of entropy per byte.
      for (std::size_t i = 0; i < n; i += 16) {
        std::uint64_t v = rng.next();
        for (std::size_t j = 0; j < 16 && i + j < n; ++j, v >>= 4) p[i + j] = static_cast<char>(0x30 + (v & 0x0f));
      }
      break;
    case Kind::Text: {
      static constexpr std::array<std::string_view, 8> kWords = {
          "MaterialInstance", "StaticMesh", "Texture2D", "SoundWave", "Blueprint", "LightMap", "Skeleton", "Anim"};
      std::size_t i = 0;
      while (i < n) {
        char line[96];
        const int len = std::snprintf(line, sizeof line, "/Game/%s_%03u.%s_%03u Offset=%u Size=%u\n",
                                      kWords[rng.below(8)].data(), static_cast<unsigned>(rng.below(200)),
                                      kWords[rng.below(8)].data(), static_cast<unsigned>(rng.below(200)),
                                      static_cast<unsigned>(rng.below(1u << 20)) * 16u,
                                      static_cast<unsigned>(rng.below(4096)));
        const std::size_t take = std::min(n - i, static_cast<std::size_t>(len));
        std::memcpy(p + i, line, take);
        i += take;
      }
      break;
    }
  }
}

bool write_file(const fs::path& p, std::string_view bytes, bool exec) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, exec ? 0755 : 0644);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (put <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<std::size_t>(put);
  }
  return ::close(fd) == 0;
}

// A large file written one MiB at a time; each MiB is of one kind, in proportions
// random : dense : text of the given weights (out of 8).
bool write_large(const fs::path& p, std::size_t mib, std::array<int, 3> weights, Rng& rng, bool exec = false) {
  std::string bytes;
  bytes.reserve(mib * kMiB);
  for (std::size_t m = 0; m < mib; ++m) {
    const auto roll = static_cast<int>(rng.below(8));
    const Kind kind = roll < weights[0] ? Kind::Random : roll < weights[0] + weights[1] ? Kind::Dense : Kind::Text;
    fill(bytes, kMiB, kind, rng);
  }
  return write_file(p, bytes, exec);
}

int generate(const fs::path& dir, std::uint64_t total_mib) {
  Rng rng(20240501);
  // Large files take about 83% of the build, as in a packaged game: paks, a movie, binaries.
  struct Large {
    const char* path;
    double share;
    std::array<int, 3> weights;
    bool exec;
  };
  const std::array<Large, 6> large = {{
      {"Game/Content/Paks/pakchunk0-Windows.pak", 0.375, {3, 3, 2}, false},
      {"Game/Content/Paks/pakchunk1-Windows.pak", 0.25, {4, 3, 1}, false},
      {"Game/Content/Movies/Intro.bk2", 0.125, {8, 0, 0}, false},
      {"Game/Binaries/Win64/Game-Win64-Shipping.exe", 0.047, {1, 6, 1}, true},
      {"Engine/Binaries/ThirdParty/PhysX3/Win64/PhysX3_x64.dll", 0.016, {1, 6, 1}, false},
      {"Engine/Binaries/ThirdParty/Ogg/Win64/libogg_64.dll", 0.016, {1, 6, 1}, false},
  }};
  std::uint64_t written = 0;
  for (const Large& f : large) {
    const auto mib = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(total_mib) * f.share));
    if (!write_large(dir / f.path, mib, f.weights, rng, f.exec)) {
      std::cerr << "install_driver: cannot write " << (dir / f.path).string() << "\n";
      return 1;
    }
    written += mib * kMiB;
  }
  // The rest as a few thousand small files of 0 to 240 KiB: configs and shader caches as text,
  // assets dense or random.
  const std::uint64_t budget = total_mib * kMiB;
  static constexpr std::array<std::string_view, 5> kFolders = {"Game/Content/Localization", "Game/Config",
                                                               "Game/Content/ShaderCache", "Game/Content/Movies/Subs",
                                                               "Engine/Content/Slate"};
  std::size_t count = 0;
  std::string bytes;
  while (written < budget) {
    const std::size_t size = std::min<std::uint64_t>(rng.below(240 * 1024 + 1), budget - written);
    const auto roll = rng.below(10);
    const Kind kind = roll < 3 ? Kind::Text : roll < 7 ? Kind::Dense : Kind::Random;
    bytes.clear();
    fill(bytes, size, kind, rng);
    char name[64];
    std::snprintf(name, sizeof name, "d%02zu/asset_%05zu.%s", count % 37, count,
                  kind == Kind::Text ? "ini" : kind == Kind::Dense ? "uasset" : "ubulk");
    const fs::path p = dir / kFolders[count % kFolders.size()] / name;
    if (!write_file(p, bytes, false)) {
      std::cerr << "install_driver: cannot write " << p.string() << "\n";
      return 1;
    }
    written += size;
    ++count;
  }
  std::cout << "files " << large.size() + count << " (" << count << " small), bytes " << written << "\n";
  return 0;
}

// ---- mutate --------------------------------------------------------------------------------

// The next build of `dir` in `to`: every tenth file (in path order) changed, the others hard
// links to the same bytes. A changed file keeps its size; every eighth MiB of it (the first
// included, so a small file changes whole) gets new content of the same kind as the build's
// incompressible data. The update then fetches those chunks and rebuilds the changed files.
int mutate(const fs::path& dir, const fs::path& to) {
  std::vector<fs::path> rels;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) rels.push_back(entry.path().lexically_relative(dir));
  }
  std::sort(rels.begin(), rels.end());
  Rng rng(20240502);
  std::string bytes;
  for (std::size_t i = 0; i < rels.size(); ++i) {
    const fs::path src = dir / rels[i];
    const fs::path dst = to / rels[i];
    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);
    fs::remove(dst, ec);
    const bool exec = (fs::status(src).permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (i % 10 != 0) {
      fs::create_hard_link(src, dst, ec);
      if (ec) {
        std::cerr << "install_driver: cannot link " << dst.string() << ": " << ec.message() << "\n";
        return 1;
      }
      continue;
    }
    std::ifstream in(src, std::ios::binary);
    bytes.assign(fs::file_size(src, ec), '\0');
    if (ec || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
      std::cerr << "install_driver: cannot read " << src.string() << "\n";
      return 1;
    }
    for (std::size_t at = 0; at < bytes.size(); at += 8 * kMiB) {
      std::string fresh;
      fill(fresh, std::min(kMiB, bytes.size() - at), Kind::Random, rng);
      std::memcpy(bytes.data() + at, fresh.data(), fresh.size());
    }
    if (!write_file(dst, bytes, exec)) {
      std::cerr << "install_driver: cannot write " << dst.string() << "\n";
      return 1;
    }
    std::cout << rels[i].generic_string() << "\n";
  }
  return 0;
}

// ---- serve ---------------------------------------------------------------------------------

int serve(const fs::path& store_dir) {
  // nginx resolves a relative root against its own prefix folder, not ours.
  auto nginx = test::Nginx::start(fs::absolute(store_dir));
  if (!nginx) {
    std::cerr << "install_driver: " << nginx.error() << "\n";
    return 1;
  }
  // Blocked only now: nginx would inherit the mask and ignore the SIGTERM that stops it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::cout << (*nginx)->http_url() << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  return 0;  // the Nginx object stops the server
}

// ---- install -------------------------------------------------------------------------------

// First moment each phase reported, for the breakdown.
class PhaseClock {
 public:
  explicit PhaseClock(Clock::time_point start) : start_(start) {}
  void saw(JobPhase phase) {
    const auto i = static_cast<std::size_t>(phase);
    if (i >= first_.size() || seen_[i].load(std::memory_order_relaxed)) return;
    const std::lock_guard lock(lock_);
    if (!seen_[i].load()) {
      first_[i] = Clock::now();
      seen_[i].store(true);
    }
  }
  [[nodiscard]] std::optional<double> at(JobPhase phase) const {
    const auto i = static_cast<std::size_t>(phase);
    if (!seen_[i].load()) return std::nullopt;
    return std::chrono::duration<double>(first_[i] - start_).count();
  }

 private:
  Clock::time_point start_;
  std::mutex lock_;
  std::array<std::atomic<bool>, 5> seen_{};
  std::array<Clock::time_point, 5> first_{};
};

int install(const std::string& url, const fs::path& root, std::uint64_t workers, const std::string& channel) {
  const Clock::time_point start = Clock::now();
  auto store = open_store(url, "corbelwick-bench/0.2.1");
  if (!store) {
    std::cerr << "install_driver: " << store.error().display() << "\n";
    return 1;
  }
  const TrustedKeys trusted = test::TestKey::standard().trusted();
  std::optional<platform::Dir> dir = open_install_dir(root);
  auto prepared = prepare_update(**store, trusted, channel, "0.2.1", dir);
  if (!prepared) {
    std::cerr << "install_driver: " << prepared.error().display() << "\n";
    return 1;
  }
  const double prepare_s = seconds_since(start);

  const UpdateTarget target{channel, prepared->manifest, prepared->manifestBytes, prepared->pointer.seq};
  ApplyOptions options;
  options.launcherVersion = "0.2.1";
  options.workers = workers;
  const Clock::time_point apply_start = Clock::now();
  PhaseClock phases(apply_start);
  const ProgressFn progress = [&](const Progress& p) { phases.saw(p.phase); };
  const CancelFlag cancel{false};
  if (auto made = ensure_install_dir(dir, root); !made) {
    std::cerr << "install_driver: " << made.error().display() << "\n";
    return 1;
  }
  if (auto r = apply_update(*dir, **store, target, prepared->plan, options, progress, cancel); !r) {
    std::cerr << "install_driver: " << r.error().display() << "\n";
    return 1;
  }
  const double apply_s = seconds_since(apply_start);
  const double total_s = seconds_since(start);

  std::uint64_t build_bytes = 0;
  for (const auto& f : prepared->manifest.files) build_bytes += f.size;
  // The download phase runs from the start of apply_update to the first assembling report;
  // the assembly from there to the committing report.
  const double assemble_at = phases.at(JobPhase::Assembling).value_or(apply_s);
  const double commit_at = phases.at(JobPhase::Committing).value_or(apply_s);
  std::printf("files %zu\nbuild_bytes %llu\nmanifest_bytes %zu\ndownload_chunks %zu\ndownload_bytes %llu\n",
              prepared->manifest.files.size(), static_cast<unsigned long long>(build_bytes),
              prepared->manifestBytes.size(), prepared->plan.download.size(),
              static_cast<unsigned long long>(prepared->plan.downloadBytes));
  std::printf("prepare_s %.3f\ndownload_s %.3f\nassemble_s %.3f\ncommit_s %.3f\ninstall_s %.3f\n", prepare_s,
              assemble_at, commit_at - assemble_at, apply_s - commit_at, total_s);
  std::printf("install_mb_s %.1f\npeak_rss_kib %ld\n", static_cast<double>(build_bytes) / 1e6 / total_s, peak_rss_kib());
  return 0;
}

int verify(const fs::path& root) {
  const Clock::time_point start = Clock::now();
  const CancelFlag cancel{false};
  std::uint64_t total = 0;
  const ProgressFn progress = [&](const Progress& p) { total = p.total; };
  auto bad = verify_install(open_install_dir(root), progress, cancel);
  if (!bad) {
    std::cerr << "install_driver: " << bad.error().display() << "\n";
    return 1;
  }
  const double s = seconds_since(start);
  std::printf("bad_files %zu\nverify_s %.3f\nverify_mb_s %.1f\npeak_rss_kib %ld\n", bad->size(), s,
              static_cast<double>(total) / 1e6 / s, peak_rss_kib());
  for (const auto& path : *bad) std::printf("bad %s\n", path.c_str());
  return bad->empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  const std::string_view command = argv[1];
  std::string store, root, dir, to, channel = "stable";
  std::uint64_t workers = 8, mib = 2048;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--store" && has_value) {
      store = argv[++i];
    } else if (arg == "--to" && has_value) {
      to = argv[++i];
    } else if (arg == "--channel" && has_value) {
      channel = argv[++i];
    } else if (arg == "--root" && has_value) {
      root = argv[++i];
    } else if (arg == "--workers" && has_value) {
      if (!parse_u64(argv[++i], workers)) return usage("--workers needs a whole number");
    } else if (arg == "--mib" && has_value) {
      if (!parse_u64(argv[++i], mib) || mib == 0) return usage("--mib needs a positive number");
    } else if (arg.starts_with("--")) {
      return usage("unknown or incomplete option " + std::string(arg));
    } else if (dir.empty()) {
      dir = arg;
    } else {
      return usage("too many arguments");
    }
  }
  if (command == "generate" && !dir.empty()) return generate(dir, mib);
  if (command == "mutate" && !dir.empty() && !to.empty()) return mutate(dir, to);
  if (command == "serve" && !dir.empty()) return serve(dir);
  if (command == "install" && !store.empty() && !root.empty()) return install(store, root, workers, channel);
  if (command == "verify" && !root.empty()) return verify(root);
  return usage("unknown command or missing arguments");
}
