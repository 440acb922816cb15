#include "download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/state.hpp"
#include "engine/store.hpp"
#include "http_store.hpp"
#include "fake_clock.hpp"
#include "fault_server.hpp"
#include "file_text.hpp"
#include "hang_watchdog.hpp"
#include "nginx.hpp"
#include "publisher.hpp"
#include "temp_dir.hpp"

namespace corbelwick {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ::testing::UnorderedElementsAreArray;

// Wraps a store: counts gets per key and per thread, and lets a test fail a key or hold gets.
class WatchedStore final : public Store {
 public:
  explicit WatchedStore(Store& inner) : inner_(inner) {}

  // Runs inside get, before the inner store; a returned error replaces the answer.
  std::function<std::optional<PatchError>(std::string_view key)> hook;

  Result<std::string> get(std::string_view key) override { return get(key, GetOptions{}); }
  Result<std::string> get(std::string_view key, const GetOptions& options) override {
    {
      const std::lock_guard lock(mutex_);
      ++gets_[std::string(key)];
      threads_.insert(std::this_thread::get_id());
    }
    if (hook) {
      if (auto error = hook(key)) return fail(std::move(*error));
    }
    return inner_.get(key, options);
  }
  [[nodiscard]] std::string describe() const override { return inner_.describe(); }

  std::map<std::string, int> gets() const {
    const std::lock_guard lock(mutex_);
    return gets_;
  }
  std::size_t thread_count() const {
    const std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  Store& inner_;
  mutable std::mutex mutex_;
  std::map<std::string, int> gets_;
  std::set<std::thread::id> threads_;
};

// Holds every arriving thread until `count` have arrived.
class Gate {
 public:
  explicit Gate(int count) : left_(count) {}
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

class Reports {
 public:
  ProgressFn fn() {
    return [this](const Progress& p) {
      const std::lock_guard lock(mutex_);
      all_.push_back(p);
    };
  }
  std::vector<Progress> all() const {
    const std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> all_;
};

// A published build in a store folder and an empty install root beside it.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    store_dir = tmp.path() / "store";
    root = tmp.path() / "game";
    chunks_dir = root / ".corbelwick" / "staging" / "chunks";
    // The HTTP tests talk to loopback servers, which a proxy in the environment must not catch.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  }

  std::vector<Chunk> publish(const std::vector<SourceFile>& files, Compress mode = Compress::All,
                             std::uint64_t chunk_size = 16384) {
    BuildOptions options;
    options.chunk_size = chunk_size;
    options.compress = mode;
    auto build = publisher.publish_build(files, options);
    EXPECT_TRUE(build) << build.error().display();
    return build ? build->chunks : std::vector<Chunk>{};
  }

  // Every chunk of the list is in the cache with its raw bytes, and no temporary is left.
  void expect_cached(const std::vector<Chunk>& chunks) {
    for (const auto& c : chunks) {
      const std::string bytes = read_file(chunks_dir / c.id);
      EXPECT_EQ(bytes.size(), c.size);
      EXPECT_EQ(sha256_hex_of(bytes), c.id);
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(chunks_dir, ec)) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }

  std::size_t cached_count() {
    std::error_code ec;
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(chunks_dir, ec)) n += entry.is_regular_file() ? 1 : 0;
    return n;
  }

  // Serves the published chunks over HTTP from the fault server, each as published unless
  // `held` gives its answer.
  void serve(FaultServer& server, const std::vector<Chunk>& chunks,
             const std::function<std::optional<FaultResponse>(std::size_t)>& held = nullptr) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::string key = chunk_store_key(chunks[i]);
      std::optional<FaultResponse> answer = held ? held(i) : std::nullopt;
      if (!answer) answer = FaultResponse::ok(read_file(store_dir / key));
      server.script("/" + key, {std::move(*answer)});
    }
  }

  // Only a stop can end a transfer that stalls: the store's clock stands still, and its window
  // is as long as the stall anyway.
  std::unique_ptr<Store> open_http(const FaultServer& server) {
    HttpStoreOptions options;
    options.timeout = std::chrono::duration_cast<std::chrono::seconds>(kStall);
    options.clock = store_clock;
    auto http = open_store(server.url(), "corbelwick-tests", options);
    EXPECT_TRUE(http) << http.error().display();
    return http ? std::move(*http) : nullptr;
  }

  // The install folder as a job holds it, made when missing as an install makes it.
  platform::Dir root_dir() const { return create_install_dir(root).value(); }
  // The chunk cache, made when missing.
  platform::Dir cache_dir() const {
    fs::create_directories(chunks_dir);
    return platform::Dir::open(chunks_dir).value();
  }

  static constexpr std::chrono::minutes kStall{10};
  std::shared_ptr<fixture::FakeClock> store_clock =
      std::make_shared<fixture::FakeClock>(fixture::FakeClock::Time::Advanced);

  TempDir tmp;
  fs::path store_dir, root, chunks_dir;
  Publisher publisher{tmp.path() / "store"};
  FolderStore folder{tmp.path() / "store"};
  WatchedStore store{folder};
  Reports reports;
  CancelFlag cancel{false};
};

std::vector<SourceFile> mixed_files() {
  return {{"a.pak", random_bytes(100000, 1), false},
          {"b.txt", compressible_bytes(90000, 2), false},
          {"c.bin", random_bytes(5000, 3), true}};
}

TEST_F(Download, FetchesEveryChunkOnceAndReportsEachStep) {
  const auto chunks = publish(mixed_files());
  ASSERT_GT(chunks.size(), 8u);
  std::uint64_t total = 0;
  std::set<std::string> extensions;
  for (const auto& c : chunks) {
    total += c.storedSize;
    extensions.insert(fs::path(chunk_store_key(c)).extension().string());
  }
  EXPECT_EQ(extensions, (std::set<std::string>{".bin", ".zst"}));

  ASSERT_TRUE(download_chunks(root_dir(), store, chunks, 4, reports.fn(), cancel));
  expect_cached(chunks);
  for (const auto& c : chunks) EXPECT_EQ(store.gets()[chunk_store_key(c)], 1) << c.id;
  EXPECT_EQ(store.gets().size(), chunks.size());

  // One report per chunk; each carries its own additions, so the counts are 1..n exactly once
  // and bytes rise with the count only up to the total.
  const auto all = reports.all();
  ASSERT_EQ(all.size(), chunks.size());
  std::vector<std::uint64_t> items, done;
  for (const auto& p : all) {
    EXPECT_EQ(p.phase, JobPhase::Downloading);
    EXPECT_EQ(p.total, total);
    EXPECT_EQ(p.itemsTotal, chunks.size());
    EXPECT_EQ(p.detail, "");
    items.push_back(p.itemsDone);
    done.push_back(p.done);
  }
  std::vector<std::uint64_t> one_to_n(chunks.size());
  for (std::size_t i = 0; i < one_to_n.size(); ++i) one_to_n[i] = i + 1;
  EXPECT_THAT(items, UnorderedElementsAreArray(one_to_n));
  EXPECT_EQ(std::set<std::uint64_t>(done.begin(), done.end()).size(), done.size());
  EXPECT_EQ(*std::max_element(done.begin(), done.end()), total);
}

TEST_F(Download, EmptyListEndsAtOnceWithoutReports) {
  for (bool raised : {false, true}) {
    cancel = raised;
    const auto result = download_chunks(root_dir(), store, {}, 8, reports.fn(), cancel);
    if (raised) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
    } else {
      EXPECT_TRUE(result);
    }
  }
  EXPECT_TRUE(reports.all().empty());
  EXPECT_TRUE(store.gets().empty());
}

TEST_F(Download, RaisedFlagBeforeTheStartFetchesNothing) {
  const auto chunks = publish(mixed_files());
  cancel = true;
  const auto result = download_chunks(root_dir(), store, chunks, 4, reports.fn(), cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(store.gets().empty());
  EXPECT_TRUE(reports.all().empty());
}

TEST_F(Download, ZeroWorkersMeansOneThread) {
  const auto chunks = publish(mixed_files());
  ASSERT_TRUE(download_chunks(root_dir(), store, chunks, 0, reports.fn(), cancel));
  expect_cached(chunks);
  EXPECT_EQ(store.thread_count(), 1u);
  EXPECT_EQ(reports.all().size(), chunks.size());
}

TEST_F(Download, CachedChunkOfTheRightLengthIsTakenOnTrustButCounted) {
  const auto chunks = publish(mixed_files());
  const Chunk& trusted = chunks[0];
  const Chunk& too_short = chunks[1];
  const std::string wrong_bytes(trusted.size, 'x');  // right length, wrong content: the assembly's job
  write_file(chunks_dir / trusted.id, wrong_bytes);
  write_file(chunks_dir / too_short.id, "short");

  ASSERT_TRUE(download_chunks(root_dir(), store, chunks, 3, reports.fn(), cancel));
  EXPECT_EQ(store.gets().count(chunk_store_key(trusted)), 0u);
  EXPECT_EQ(store.gets()[chunk_store_key(too_short)], 1);
  EXPECT_EQ(read_file(chunks_dir / trusted.id), wrong_bytes);
  expect_cached(std::vector<Chunk>(chunks.begin() + 1, chunks.end()));

  std::uint64_t total = 0;
  for (const auto& c : chunks) total += c.storedSize;
  const auto all = reports.all();
  ASSERT_EQ(all.size(), chunks.size());
  EXPECT_EQ(std::max_element(all.begin(), all.end(), [](auto& a, auto& b) { return a.done < b.done; })->done, total);
}

// fetch_chunk against hand-made store objects.
TEST_F(Download, StoredFormsThatDoNotProveTheirId) {
  const std::string raw = compressible_bytes(20000, 9);
  const std::string id = sha256_hex_of(raw);
  const std::string frame = zstd_compress(raw);
  const std::string two_frames = zstd_compress(raw.substr(0, 7000)) + zstd_compress(raw.substr(7000));
  const std::string shorter = zstd_compress(raw.substr(0, raw.size() - 1));
  const std::string longer = zstd_compress(raw + "!");
  ASSERT_LT(frame.size(), raw.size());
  ASSERT_LT(two_frames.size(), raw.size());

  auto zst = [&](std::uint64_t stored) { return Chunk{id, raw.size(), stored}; };
  const std::string zst_key = "ue5/chunks/" + id.substr(0, 2) + "/" + id + ".zst";
  const std::string bin_key = "ue5/chunks/" + id.substr(0, 2) + "/" + id + ".bin";
  std::string flipped = raw;
  flipped[100] ^= 1;

  struct Case {
    const char* name;
    Chunk chunk;
    std::string key;
    std::optional<std::string> object;  // nullopt: nothing stored
    std::optional<std::string> error;   // nullopt: success
  };
  const std::vector<Case> cases = {
      {"raw", Chunk{id, raw.size(), raw.size()}, bin_key, raw, std::nullopt},
      {"one frame", zst(frame.size()), zst_key, frame, std::nullopt},
      {"two frames", zst(two_frames.size()), zst_key, two_frames, std::nullopt},
      {"decodes short", zst(shorter.size()), zst_key, shorter,
       "the update is not trustworthy: " + zst_key + " does not hash to its id"},
      {"decodes long", zst(longer.size()), zst_key, longer,
       "the build data is malformed: " + zst_key + ": Destination buffer is too small"},
      {"not zstd", zst(100), zst_key, std::string(100, 'z'),
       "the build data is malformed: " + zst_key + ": Unknown frame descriptor"},
      {"raw flipped", Chunk{id, raw.size(), raw.size()}, bin_key, flipped,
       "the update is not trustworthy: " + bin_key + " does not hash to its id"},
      {"stored longer", zst(frame.size()), zst_key, frame + "x",
       "the update is not trustworthy: " + zst_key + ": " + std::to_string(frame.size() + 1) +
           " bytes, the manifest says " + std::to_string(frame.size())},
      {"missing", Chunk{id, raw.size(), raw.size()}, bin_key, std::nullopt, bin_key + " is not in the store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(store_dir, ec);
    fs::remove_all(chunks_dir, ec);
    EXPECT_EQ(chunk_store_key(c.chunk), c.key);
    if (c.object) {
      ASSERT_TRUE(publisher.write_object(c.key, *c.object));
    }
    const auto result = fetch_chunk(store, c.chunk, cache_dir());
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(read_file(chunks_dir / id), raw);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), *c.error);
      EXPECT_FALSE(fs::exists(chunks_dir / id));
      EXPECT_FALSE(fs::exists(chunks_dir / (id + ".tmp")));
    }
  }
}

TEST_F(Download, CacheThatCannotBeWrittenGivesIo) {
  const auto chunks = publish({{"a", random_bytes(1000, 4), false}});
  write_file(root / ".corbelwick" / "staging", "a file where the staging folder belongs");
  const auto result = download_chunks(root_dir(), store, chunks, 2, reports.fn(), cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
}

TEST_F(Download, TwoFailuresKeepOneErrorAndStopTheOthers) {
  const auto chunks = publish(mixed_files());
  ASSERT_GT(chunks.size(), 4u);
  const std::string key0 = chunk_store_key(chunks[0]);
  const std::string key1 = chunk_store_key(chunks[1]);
  // Both failing gets are in flight together before either answers.
  Gate both(2);
  store.hook = [&](std::string_view key) -> std::optional<PatchError> {
    if (key != key0 && key != key1) return std::nullopt;
    both.arrive_and_wait();
    return PatchError::http(std::string(key), key == key0 ? "HTTP 503 Service Unavailable" : "HTTP 500 Internal Server Error");
  };
  const auto result = download_chunks(root_dir(), store, chunks, 2, reports.fn(), cancel);
  ASSERT_FALSE(result);
  const PatchError first = PatchError::http(key0, "HTTP 503 Service Unavailable");
  const PatchError second = PatchError::http(key1, "HTTP 500 Internal Server Error");
  EXPECT_TRUE(result.error() == first || result.error() == second) << result.error().display();
  EXPECT_EQ(store.gets().size(), 2u);  // each thread ended with its failure; nothing more taken
  EXPECT_TRUE(reports.all().empty());
}

TEST_F(Download, ErrorWinsOverAStopAndFetchedChunksStayCached) {
  const auto chunks = publish(mixed_files());
  const std::string failing = chunk_store_key(chunks[3]);
  store.hook = [&](std::string_view key) -> std::optional<PatchError> {
    if (key != failing) return std::nullopt;
    cancel = true;
    return PatchError::not_found(std::string(key));
  };
  const auto result = download_chunks(root_dir(), store, chunks, 1, reports.fn(), cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), failing + " is not in the store");
  expect_cached(std::vector<Chunk>(chunks.begin(), chunks.begin() + 3));
  EXPECT_EQ(cached_count(), 3u);
}

TEST_F(Download, StopWhileEveryThreadFetchesLetsEachFinishItsChunk) {
  const auto chunks = publish(mixed_files());
  constexpr unsigned kWorkers = 4;
  ASSERT_GT(chunks.size(), 2 * kWorkers);
  // Every thread holds a chunk when the stop comes: the gets wait for each other, the last one
  // to arrive raises the flag, then all of them answer.
  Gate all_fetching(kWorkers);
  store.hook = [&](std::string_view) -> std::optional<PatchError> {
    all_fetching.arrive_and_wait();
    cancel = true;
    return std::nullopt;
  };
  const auto result = download_chunks(root_dir(), store, chunks, kWorkers, reports.fn(), cancel);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(store.gets().size(), kWorkers);
  EXPECT_EQ(cached_count(), kWorkers);
  EXPECT_EQ(reports.all().size(), kWorkers);
  expect_cached(std::vector<Chunk>(chunks.begin(), chunks.begin() + kWorkers));  // taken in plan order

  // The resumed download fetches only the rest.
  cancel = false;
  store.hook = nullptr;
  ASSERT_TRUE(download_chunks(root_dir(), store, chunks, kWorkers, reports.fn(), cancel));
  expect_cached(chunks);
  for (const auto& c : chunks) EXPECT_EQ(store.gets()[chunk_store_key(c)], 1);
}

TEST_F(Download, EightThreadsOverHttpFromNginx) {
  SyntheticOptions options;
  options.large_size = 1 << 20;
  options.small_files = 30;
  const auto chunks = publish(synthetic_tree(options), Compress::Alternate, 65536);
  auto nginx = Nginx::start(store_dir);
  if (!nginx) GTEST_SKIP() << "nginx is not available: " << nginx.error();
  HttpStoreOptions http_options;
  http_options.ca_file = (*nginx)->ca_file().string();
  auto http = open_store((*nginx)->https_url(), "corbelwick-tests", http_options);
  ASSERT_TRUE(http) << http.error().display();
  WatchedStore watched(**http);

  ASSERT_TRUE(download_chunks(root_dir(), watched, chunks, 8, reports.fn(), cancel));
  expect_cached(chunks);
  EXPECT_EQ(watched.gets().size(), chunks.size());
  EXPECT_EQ(reports.all().size(), chunks.size());
}

// A transfer that stalls or drips holds its worker; the stop must end it, and the download
// with it, long before the server would let go, keeping every chunk already fetched.
TEST_F(Download, AStopEndsStalledAndDrippingTransfersAndKeepsWhatWasFetched) {
  const auto chunks = publish(mixed_files());
  FaultResponse no_answer;
  no_answer.delay = kStall;
  struct Case {
    const char* name;
    unsigned workers;
    std::size_t fetched;  // chunks served before the held ones, in plan order
    // The held chunk's answer; the stored bytes are dripped when `drip` is set.
    std::optional<FaultResponse> answer;
    std::optional<FaultResponse::Drip> drip;
  };
  const std::vector<Case> cases = {
      {"one worker, no answer", 1, 3, no_answer, std::nullopt},
      {"one worker, stalled after the first bytes", 1, 3, std::nullopt, FaultResponse::Drip{1000, kStall}},
      {"one worker, dripping", 1, 3, std::nullopt, FaultResponse::Drip{16, std::chrono::milliseconds(500)}},
      {"every worker waiting for an answer", 4, 2, no_answer, std::nullopt},
  };
  ASSERT_GT(chunks.size(), 2 * 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(chunks_dir);
    const HangWatchdog watchdog(std::string("a stop with ") + c.name, std::chrono::seconds(90));
    {
      FaultServer server;
      serve(server, chunks, [&](std::size_t i) -> std::optional<FaultResponse> {
        if (i < c.fetched) return std::nullopt;
        if (c.answer) return c.answer;
        FaultResponse r = FaultResponse::ok(read_file(store_dir / chunk_store_key(chunks[i])));
        r.drip = c.drip;
        return r;
      });
      auto http = open_http(server);
      ASSERT_TRUE(http);
      auto pending = std::async(std::launch::async, [&] {
        return download_chunks(root_dir(), *http, chunks, c.workers, reports.fn(), cancel);
      });
      // The fetched chunks, then one held transfer per worker.
      server.wait_for_requests(c.fetched + c.workers);
      cancel = true;
      const auto result = pending.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::Cancelled) << result.error().display();
      EXPECT_EQ(server.requests().size(), c.fetched + c.workers);  // nothing tried again
    }
    EXPECT_EQ(store_clock->sleeps().size(), 0u);
    // Nothing lost: the fetched chunks stay cached, and nothing of a held one is kept.
    expect_cached(std::vector<Chunk>(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(c.fetched)));
    EXPECT_EQ(cached_count(), c.fetched);

    // The resumed download fetches only the rest.
    cancel = false;
    FaultServer again;
    serve(again, chunks);
    auto http = open_http(again);
    ASSERT_TRUE(http);
    ASSERT_TRUE(download_chunks(root_dir(), *http, chunks, c.workers, reports.fn(), cancel));
    expect_cached(chunks);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(again.count("/" + chunk_store_key(chunks[i])), i < c.fetched ? 0u : 1u) << i;
    }
  }
}

// A store that never stops sending costs no more than the chunk's stored size plus one byte,
// and the chunk fails as any body of the wrong length does.
TEST_F(Download, ABodyLongerThanTheChunkIsCutOffAndRefused) {
  const auto chunks = publish({{"a", random_bytes(20000, 5), false}}, Compress::None);
  ASSERT_EQ(chunks.size(), 2u);
  const Chunk& c = chunks[0];
  FaultServer server;
  serve(server, chunks, [](std::size_t) {
    FaultResponse endless;
    endless.generated = std::uint64_t{1} << 30;
    return std::optional<FaultResponse>(endless);
  });
  auto http = open_http(server);
  ASSERT_TRUE(http);
  const HangWatchdog watchdog("an endless chunk body", std::chrono::seconds(90));
  const auto result = fetch_chunk(*http, c, cache_dir());
  ASSERT_FALSE(result);
  const std::string key = chunk_store_key(c);
  EXPECT_EQ(result.error().display(), "the update is not trustworthy: " + key + ": " +
                                          std::to_string(c.storedSize + 1) + " bytes, the manifest says " +
                                          std::to_string(c.storedSize));
  EXPECT_EQ(server.count("/" + key), 1u);
  EXPECT_EQ(cached_count(), 0u);
}

// Ids from an installed manifest copy are not validated again: one that is not 64 lower-case
// hex digits must never become a path, not even to probe a file that happens to be there.
TEST(HostileChunkId, NeverNamesAFile) {
  TempDir tmp;
  const fs::path chunks_dir = tmp.path() / "root" / ".corbelwick" / "staging" / "chunks";
  fs::create_directories(chunks_dir);
  const std::string victim_bytes(7, 'v');
  write_file(tmp.path() / "victim", victim_bytes);
  FolderStore folder{tmp.path() / "store"};
  WatchedStore store{folder};
  for (const std::string& id : std::vector<std::string>{"../../../../victim", (tmp.path() / "victim").string(), std::string(64, 'A')}) {
    const Chunk chunk{id, victim_bytes.size(), victim_bytes.size()};
    auto r = fetch_chunk(store, chunk, platform::Dir::open(chunks_dir).value());
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().display(), "the update is not trustworthy: " + chunk_store_key(chunk) + " does not hash to its id");
  }
  EXPECT_TRUE(store.gets().empty());
  EXPECT_EQ(read_file(tmp.path() / "victim"), victim_bytes);
}

}  // namespace
}  // namespace corbelwick
