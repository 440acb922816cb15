// Hostile stores served on loopback: each case installs build 1 from an honest folder, then runs
// the whole update (channel check, download, assembly, commit) against a fault server that
// answers build 2 its hostile way. Every case must end with its own error, hold memory within
// its bound whatever the store sends, and leave build 1 installed, untouched and verifying.
//
// Hostile stores tested elsewhere, kept there:
// - a rolled-back seq, a tampered signature, a manifest of the wrong length or digest, a
//   minimum launcher above ours, each leaving the installed build: Apply.RefusedChannelOrManifest-
//   LeavesTheInstalledBuild (engine/apply/apply_test.cpp);
// - a chunk whose content does not match its digest, nothing committed: Apply.TamperedChunkIs-
//   RefusedAndNothingCommitted (engine/apply/apply_test.cpp);
// - the store's own answer to stalls, drips, dropped and short bodies, bodies over the object
//   limit and retry waits: engine/store/http_store_test.cpp; a stop that ends stalled and
//   dripping chunk transfers: Download.AStopEndsStalledAndDrippingTransfersAndKeepsWhatWasFetched
//   (engine/download/download_test.cpp);
// - every pointer rule and its text: Prepare.EveryRuleRefusesWithItsOwnText
//   (engine/prepare/prepare_test.cpp); gzip failures and output past the manifest limit at the
//   reader: ParseManifest.* (format/manifest_gzip_test.cpp).

#include <gtest/gtest.h>

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/apply.hpp"
#include "engine/prepare.hpp"
#include "engine/state.hpp"
#include "engine/store.hpp"
#include "engine/verify.hpp"
#include "fake_clock.hpp"
#include "fault_server.hpp"
#include "file_text.hpp"
#include "hang_watchdog.hpp"
#include "http_store.hpp"
#include "peak_memory.hpp"
#include "publisher.hpp"
#include "temp_dir.hpp"

namespace corbelwick::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kChunk = 64 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;
// The store's transfer window, as shipped: a transfer that delivers less than 1 KiB in it fails
// its try. It is read off the store's clock, which only the test moves; the same value also
// bounds each connect in real time, which a short one would let a loaded machine overrun.
constexpr std::chrono::seconds kWindow{60};

std::vector<SourceFile> build_one() {
  return {
      {"Game/Binaries/Game.exe", random_bytes(2 * kChunk + 100, 1), true},
      {"Game/Content/base.pak", random_bytes(3 * kChunk, 2)},
      {"Game/Content/text.pak", compressible_bytes(2 * kChunk + 7, 3)},
      {"Game/Config/empty.ini", ""},
  };
}

// Changes every large file, so that build 2 needs chunks from the store: new.pak's are stored
// raw (random bytes), text.pak's compressed.
std::vector<SourceFile> build_two() {
  auto files = build_one();
  files[1].content = files[1].content.substr(0, 2 * kChunk) + random_bytes(kChunk, 20);
  files[2].content = compressible_bytes(2 * kChunk + 7, 30);
  files.push_back({"Game/New/new.pak", random_bytes(2 * kChunk, 40)});
  return files;
}

// One zstd frame of `zeros` zero bytes, its content size in the header.
std::string zstd_of_zeros(std::uint64_t zeros) {
  const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  EXPECT_FALSE(ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), zeros)));
  const std::string piece(kMiB, '\0');
  std::string out;
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  for (std::uint64_t left = zeros;;) {
    const std::uint64_t n = std::min<std::uint64_t>(left, piece.size());
    left -= n;
    ZSTD_inBuffer in{piece.data(), static_cast<std::size_t>(n), 0};
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    for (;;) {
      ZSTD_outBuffer o{buf.data(), buf.size(), 0};
      const std::size_t rest = ZSTD_compressStream2(cctx.get(), &o, &in, mode);
      EXPECT_FALSE(ZSTD_isError(rest));
      out.append(buf.data(), o.pos);
      if (ZSTD_isError(rest) || (mode == ZSTD_e_end ? rest == 0 : in.pos == in.size)) break;
    }
    if (mode == ZSTD_e_end) break;
  }
  return out;
}

// What one case sets up: build 2 published its way, the answers that replace the honest ones,
// and the error the update must end with.
struct Arranged {
  std::map<std::string, FaultResponse> answers;  // by request path
  ErrorKind kind = ErrorKind::Io;
  std::string text;  // the error's display form
  // The store tried a chunk six times, waiting 1, 2, 4, 8 and 16 s (on the injected clock).
  bool retried = false;
};

class HostileFixture;

struct HostileCase {
  const char* name;
  std::function<Arranged(HostileFixture&)> arrange;
  // Peak resident memory the update may add, in MiB, in a build without sanitizers.
  std::uint64_t memory_mib;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileFixture {
 public:
  HostileFixture() {
    publish(build_one(), "build-1", 1);
    FolderStore folder(publisher_.store_root());
    auto installed = update(folder);
    EXPECT_TRUE(installed) << installed.error().display();
  }

  [[nodiscard]] fs::path root() const { return tmp_.path() / "root"; }
  [[nodiscard]] const Publisher& publisher() const { return publisher_; }
  // The store's clock: only the retry waits and a paced drip move it.
  [[nodiscard]] const std::shared_ptr<fixture::FakeClock>& clock() const { return clock_; }

  // Chunks and manifest of a build, and the channel file naming it with sequence number `seq`.
  PublishedBuild publish(const std::vector<SourceFile>& files, const std::string& id, std::uint64_t seq,
                         ChannelOptions channel = {}, std::function<void(ordered_json&)> edit = {}) {
    BuildOptions o;
    o.build_id = id;
    o.chunk_size = kChunk;
    o.edit_manifest = std::move(edit);
    auto build = publisher_.publish_build(files, o);
    EXPECT_TRUE(build) << build.error().display();
    channel.seq = seq;
    auto ch = publisher_.publish_channel(*build, channel);
    EXPECT_TRUE(ch) << ch.error().display();
    return *build;
  }
  // Build 2, which every case offers its own hostile way.
  PublishedBuild publish_two(ChannelOptions channel = {}, std::function<void(ordered_json&)> edit = {},
                             const std::vector<SourceFile>& files = build_two()) {
    return publish(files, "build-2", 2, std::move(channel), std::move(edit));
  }

  // The first chunk of `path` in `build`.
  static const Chunk& chunk_of(const PublishedBuild& build, std::string_view path) {
    for (const auto& f : build.manifest.files) {
      if (f.path == path) return f.chunks.front();
    }
    throw std::logic_error("no such file in the build");
  }

  // Serves every object of the store folder as it is, then `answers` in place of some.
  void serve(FaultServer& server, const std::map<std::string, FaultResponse>& answers) const {
    for (const auto& entry : fs::recursive_directory_iterator(publisher_.store_root())) {
      if (!entry.is_regular_file()) continue;
      const std::string key = fs::relative(entry.path(), publisher_.store_root()).generic_string();
      server.script("/" + key, {FaultResponse::ok(read_file(entry.path()))});
    }
    for (const auto& [path, answer] : answers) server.script(path, {answer});
  }

  // The update job: the channel check, then download, assembly and commit.
  Status update(Store& store) {
    std::optional<platform::Dir> dir = open_install_dir(root());
    auto prepared = prepare_update(store, trusted_, "stable", "0.2.1", dir);
    if (!prepared) return fail(prepared.error());
    const UpdateTarget target{"stable", prepared->manifest, prepared->manifestBytes, prepared->pointer.seq};
    const std::atomic<bool> no{false};
    if (auto made = ensure_install_dir(dir, root()); !made) return made;
    {
      const std::lock_guard lock(progress_mutex_);
      chunks_done_ = 0;
      chunks_total_.reset();
    }
    const ProgressFn progress = [this](const Progress& p) {
      if (p.phase != JobPhase::Downloading) return;
      const std::lock_guard lock(progress_mutex_);
      chunks_done_ = std::max(chunks_done_, p.itemsDone);
      chunks_total_ = p.itemsTotal;
      progress_cv_.notify_all();
    };
    return apply_update(*dir, store, target, prepared->plan, ApplyOptions{"0.2.1", 8}, progress, no);
  }

  // Blocks until the download has fetched every chunk but `left`, or the server stops (false).
  // A drip that waits here moves the store's clock only once no other transfer can see it move.
  bool wait_downloaded_all_but(std::uint64_t left, const std::atomic<bool>& stopping) {
    std::unique_lock lock(progress_mutex_);
    while (!(chunks_total_ && chunks_done_ + left >= *chunks_total_)) {
      if (stopping.load()) return false;
      // The stop is not signalled here; look at it now and then.
      progress_cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }

  void expect_build_one_intact() {
    auto state = load_installed(open_install_dir(root()));
    ASSERT_TRUE(state) << state.error().display();
    ASSERT_TRUE(state->has_value());
    EXPECT_EQ((*state)->record.buildId, "build-1");
    EXPECT_EQ((*state)->record.seq, 1u);
    for (const auto& f : build_one()) EXPECT_EQ(read_file(root() / f.path), f.content) << f.path;
    const std::atomic<bool> no{false};
    auto bad = verify_install(open_install_dir(root()), [](const Progress&) {}, no);
    ASSERT_TRUE(bad) << bad.error().display();
    EXPECT_TRUE(bad->empty()) << bad->front();
  }

 private:
  std::shared_ptr<fixture::FakeClock> clock_ = std::make_shared<fixture::FakeClock>(fixture::FakeClock::Time::Advanced);
  std::mutex progress_mutex_;
  std::condition_variable progress_cv_;
  std::uint64_t chunks_done_ = 0;
  std::optional<std::uint64_t> chunks_total_;
  TempDir tmp_;
  Publisher publisher_{tmp_.path() / "store"};
  TrustedKeys trusted_ = publisher_.key().trusted();
};

std::string path_of(std::string_view key) { return "/" + std::string(key); }

const std::vector<HostileCase>& cases() {
  static const std::vector<HostileCase> all = {
      {"EndlessChunkBody",
       [](HostileFixture& f) {
         const auto b2 = f.publish_two();
         const Chunk& c = HostileFixture::chunk_of(b2, "Game/New/new.pak");
         FaultResponse endless;
         endless.generated = std::uint64_t{1} << 40;  // a terabyte, sent as fast as it is read
         return Arranged{{{path_of(chunk_store_key(c)), endless}},
                         ErrorKind::Untrusted,
                         "the update is not trustworthy: " + chunk_store_key(c) + ": " +
                             std::to_string(c.storedSize + 1) + " bytes, the manifest says " +
                             std::to_string(c.storedSize)};
       },
       32},
      {"EndlessChunkBodyWithoutLength",
       [](HostileFixture& f) {
         const auto b2 = f.publish_two();
         const Chunk& c = HostileFixture::chunk_of(b2, "Game/New/new.pak");
         FaultResponse endless;
         endless.generated = std::uint64_t{1} << 40;
         endless.no_length = true;  // chunked: nothing tells the client where it ends
         return Arranged{{{path_of(chunk_store_key(c)), endless}},
                         ErrorKind::Untrusted,
                         "the update is not trustworthy: " + chunk_store_key(c) + ": " +
                             std::to_string(c.storedSize + 1) + " bytes, the manifest says " +
                             std::to_string(c.storedSize)};
       },
       32},
      {"DrippingChunkBody",
       [](HostileFixture& f) {
         const auto b2 = f.publish_two();
         const Chunk& c = HostileFixture::chunk_of(b2, "Game/New/new.pak");
         // 16 bytes a step of 10 s on the store's clock: under 100 bytes a window. Each step may
         // be released by any download thread's look at the clock, so the drip starts once the
         // other chunks are in: no other transfer is left whose window the steps could close,
         // however long the machine keeps its thread from running.
         FaultResponse drip;
         drip.generated = c.storedSize;
         drip.drip = FaultResponse::Drip{16, std::chrono::milliseconds(20),
                                         [&f, clock = f.clock()](const std::atomic<bool>& stopping) {
                                           return f.wait_downloaded_all_but(1, stopping) &&
                                                  clock->step_once_read(std::chrono::seconds(10), stopping);
                                         }};
         return Arranged{{{path_of(chunk_store_key(c)), drip}},
                         ErrorKind::Http,
                         "download failed for " + chunk_store_key(c) +
                             ": Operation too slow. Less than 1024 bytes received within the last 60 seconds",
                         true};
       },
       32},
      {"ChunkLengthDeclaredLongerThanSent",
       [](HostileFixture& f) {
         const auto b2 = f.publish_two();
         const Chunk& c = HostileFixture::chunk_of(b2, "Game/New/new.pak");
         auto body = f.publisher().read_object(chunk_store_key(c));
         FaultResponse lying = FaultResponse::ok(*body);
         lying.declared_length = body->size() + 500;  // then the connection closes
         return Arranged{{{path_of(chunk_store_key(c)), lying}},
                         ErrorKind::Http,
                         "download failed for " + chunk_store_key(c) + ": transfer closed with 500 bytes remaining to read", true};
       },
       32},
      {"ChunkLengthDeclaredShorterThanSent",
       [](HostileFixture& f) {
         const auto b2 = f.publish_two();
         const Chunk& c = HostileFixture::chunk_of(b2, "Game/New/new.pak");
         auto body = f.publisher().read_object(chunk_store_key(c));
         FaultResponse lying = FaultResponse::ok(*body);
         lying.declared_length = body->size() - 1000;
         return Arranged{{{path_of(chunk_store_key(c)), lying}},
                         ErrorKind::Untrusted,
                         "the update is not trustworthy: " + chunk_store_key(c) + ": " +
                             std::to_string(c.storedSize - 1000) + " bytes, the manifest says " +
                             std::to_string(c.storedSize)};
       },
       32},
      {"ChunkDecompressionBomb",
       [](HostileFixture& f) {
         // A gibibyte of zeros in a few dozen KiB, listed in the signed manifest as text.pak's
         // first chunk in compressed form; the chunk's real size is 64 KiB.
         const std::string bomb = zstd_of_zeros(std::uint64_t{1} << 30);
         const auto files = build_two();
         const std::string id = cut_chunks(files[2].content, kChunk).front().id;
         const auto b2 = f.publish_two({}, [&](ordered_json& m) {
           for (auto& file : m["files"]) {
             for (auto& chunk : file["chunks"]) {
               if (chunk[0] == id) chunk[2] = bomb.size();
             }
           }
         }, files);
         const Chunk& listed = HostileFixture::chunk_of(b2, "Game/Content/text.pak");
         EXPECT_EQ(listed.id, id);
         Chunk c = listed;
         c.storedSize = bomb.size();  // as the signed manifest says
         EXPECT_LT(c.storedSize, c.size);
         return Arranged{{{path_of(chunk_store_key(c)), FaultResponse::ok(bomb)}},
                         ErrorKind::Malformed,
                         "the build data is malformed: " + chunk_store_key(c) + ": Destination buffer is too small"};
       },
       32},
      {"ManifestDecompressionBomb",
       [](HostileFixture& f) {
         // 260 MiB of zeros in about 260 KiB, signed as build 2's manifest: the reader stops at
         // its 256 MiB limit, and zeros are no JSON.
         const std::string bomb = gzip_of_zeros(260 * kMiB);
         EXPECT_FALSE(bomb.empty());
         ChannelOptions channel;
         channel.manifest_bytes = bomb.size();
         channel.manifest_sha256 = sha256_hex_of(bomb);
         const auto b2 = f.publish_two(channel);
         return Arranged{{{path_of(b2.manifest_key), FaultResponse::ok(bomb)}},
                         ErrorKind::Malformed,
                         "the build data is malformed: manifest: expected value at line 1 column 1"};
       },
       256 + 64},
      {"TwoHundredThousandBadPaths",
       [](HostileFixture& f) {
         // Build 2's manifest with 200,000 entries that leave the install folder put before its
         // own, signed as it stands. Spliced in as text: building them as JSON values is slow.
         const auto b2 = f.publish_two();
         std::string json = b2.manifest_json;
         const std::string list = "\"files\": [";
         const std::size_t at = json.find(list);
         EXPECT_NE(at, std::string::npos);
         const std::string tail = R"(.pak","size":0,"sha256":")" + sha256_hex_of("") + R"(","exec":false,"chunks":[]},)";
         std::string bad;
         bad.reserve(200000 * (tail.size() + 32));
         for (int i = 0; i < 200000; ++i) {
           bad += R"({"path":"../escape/)";
           bad += std::to_string(i);
           bad += tail;
         }
         json.insert(at + list.size(), bad);
         const std::string gz = gzip_compress(json, 1);
         ChannelOptions channel;
         channel.seq = 2;
         channel.manifest_bytes = gz.size();
         channel.manifest_sha256 = sha256_hex_of(gz);
         EXPECT_TRUE(f.publisher().publish_channel(b2, channel));
         return Arranged{{{path_of(b2.manifest_key), FaultResponse::ok(gz)}},
                         ErrorKind::Malformed,
                         "the build data is malformed: path rules: ../escape/0.pak: empty, . or .. segment"};
       },
       256},
      {"ChannelFileSignedByAnUnknownKey",
       [](HostileFixture& f) {
         static const TestKey stranger = TestKey::other();
         ChannelOptions channel;
         channel.signer = &stranger;
         f.publish_two(channel);
         return Arranged{{},
                         ErrorKind::Untrusted,
                         "the update is not trustworthy: signed by key " + stranger.id() +
                             ", which this launcher does not trust"};
       },
       32},
      {"TruncatedCompressedManifest",
       [](HostileFixture& f) {
         // Cut in the middle of its deflate data, and signed as cut: only the reader can refuse it.
         const auto b2 = f.publish_two();
         const std::string cut = b2.manifest_gz.substr(0, b2.manifest_gz.size() / 2);
         ChannelOptions channel;
         channel.seq = 2;
         channel.manifest_bytes = cut.size();
         channel.manifest_sha256 = sha256_hex_of(cut);
         EXPECT_TRUE(f.publisher().publish_channel(b2, channel));
         return Arranged{{{path_of(b2.manifest_key), FaultResponse::ok(cut)}},
                         ErrorKind::Malformed,
                         "the build data is malformed: manifest gzip: corrupt deflate stream"};
       },
       32},
  };
  return all;
}

class HostileStore : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileStore, EndsWithItsErrorInBoundedMemoryAndLeavesTheInstalledBuild) {
  const HostileCase& c = GetParam();
  HostileFixture fixture;
  if (HasFailure()) return;
  const Arranged arranged = c.arrange(fixture);
  if (HasFailure()) return;

  FaultServer server;
  fixture.serve(server, arranged.answers);
  const auto& clock = fixture.clock();
  HttpStoreOptions options;
  options.clock = clock;
  options.timeout = kWindow;
  auto store = open_store(server.url(), "corbelwick-launcher/0.2.1 (win-x64)", options);
  ASSERT_TRUE(store) << store.error().display();

  PeakMemory memory;
  const bool measured = memory.start();
  Status result;
  {
    const HangWatchdog watchdog(c.name, std::chrono::minutes(3));
    result = fixture.update(**store);
  }
  const auto growth = memory.growth();

  ASSERT_FALSE(result) << "the update went through";
  EXPECT_EQ(result.error().kind(), arranged.kind) << result.error().developer();
  EXPECT_EQ(result.error().display(), arranged.text);
  if (measured && growth) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Shadow memory and freed blocks held back for checking grow with what the update touches.
    const std::uint64_t bound = 3 * c.memory_mib * kMiB;
#else
    const std::uint64_t bound = c.memory_mib * kMiB;
#endif
    EXPECT_LE(*growth, bound) << "peak resident memory grew by " << *growth / kMiB << " MiB";
    std::printf("%s: peak resident memory grew by %llu MiB\n", c.name,
                static_cast<unsigned long long>(*growth / kMiB));
  } else {
    std::printf("%s: this system does not let a process reset its peak memory; not measured\n", c.name);
  }
  // Retries waited on the injected clock, never for real.
  const std::vector<std::chrono::nanoseconds> backoff = {1s, 2s, 4s, 8s, 16s};
  EXPECT_EQ(clock->sleeps(), arranged.retried ? backoff : std::vector<std::chrono::nanoseconds>());
  fixture.expect_build_one_intact();
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileStore, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& one) { return std::string(one.param.name); });

}  // namespace
}  // namespace corbelwick::test
