// HttpStore against nginx serving a store folder, over HTTP and over HTTPS with a test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/store.hpp"
#include "nginx.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace corbelwick::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test gets a fresh temporary folder holding 24 objects and its own nginx serving it. Tests
// compute the expected bytes again with object() instead of reading the files back, so a key and
// its content are both fixed by the index.
class NginxStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kObjects; ++i) put(key(i), object(i));
    auto started = Nginx::start(root_);
    // A fatal failure here makes gtest skip the test body, so tests can use nginx_ without a null
    // check.
    ASSERT_TRUE(started.has_value()) << started.error();
    nginx_ = std::move(*started);
  }

  static constexpr int kObjects = 24;
  // Folders run from 10 to 33, so key(3) is ue5/chunks/13/obj3.bin and a key under chunks/00 can't
  // exist.
  static std::string key(int i) { return "ue5/chunks/" + std::to_string(10 + i) + "/obj" + std::to_string(i) + ".bin"; }
  // Objects of different sizes, some spanning several reads, with bytes that tell them apart.
  static std::string object(int i) {
    // Sizes run from 1 byte for object 0 to 868734 bytes for object 23.
    std::string s(static_cast<std::size_t>(1 + i * 37771), '\0');
    for (std::size_t j = 0; j < s.size(); ++j) s[j] = static_cast<char>((j * 13 + static_cast<std::size_t>(i)) % 256);
    return s;
  }
  void put(const std::string& k, const std::string& bytes) {
    const auto path = root_ / k;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // nginx starts.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::filesystem::path root_ = tmp_.path();
  std::unique_ptr<Nginx> nginx_;  // stops before its folder goes
};

TEST_F(NginxStore, HttpGetSendsUserAgentAndNoAcceptEncoding) {
  const auto clock = store_clock();
  auto store = open_for_test(nginx_->http_url() + "/", clock);
  ASSERT_TRUE(store);
  auto got = store->get(key(3));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, object(3));

  auto missing = store->get("ue5/chunks/00/none.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_THAT(clock->sleeps(), IsEmpty());

  // Exactly two entries, the hit and the miss, show that neither request was repeated.
  const auto log = nginx_->access_log(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].uri, "/" + key(3));
  EXPECT_EQ(log[0].user_agent, kUserAgent);
  // nginx logs a dash for a header the client didn't send.
  EXPECT_EQ(log[0].accept_encoding, "-");
}

TEST_F(NginxStore, HttpsTrustsTheTestCaOnlyWhenToldTo) {
  {
    const auto clock = store_clock();
    auto store = open_for_test(nginx_->https_url(), clock, nginx_->ca_file().string());
    ASSERT_TRUE(store);
    auto got = store->get(key(5));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(*got, object(5));
    EXPECT_THAT(clock->sleeps(), IsEmpty());
  }
  {
    const auto clock = store_clock();
    auto store = open_for_test(nginx_->https_url(), clock);  // the system's trust store only
    ASSERT_TRUE(store);
    auto got = store->get(key(5));
    ASSERT_FALSE(got.has_value());
    // Must be fatal, because the next line dereferences the pointer for the Http kind.
    ASSERT_EQ(got.error().kind(), ErrorKind::Http) << got.error().display();
    EXPECT_THAT(got.error().get<PatchError::Http>()->reason, HasSubstr("certificate"));
    // Unlike NotFound, this error goes through the full backoff: five doubling waits, 31 seconds
    // in total.
    EXPECT_THAT(clock->sleeps(), ElementsAre(1s, 2s, 4s, 8s, 16s));
  }
}

TEST_F(NginxStore, EightThreadsShareOneStore) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    const auto clock = store_clock();
    auto store = https ? open_for_test(nginx_->https_url(), clock, nginx_->ca_file().string())
                       : open_for_test(nginx_->http_url(), clock);
    ASSERT_TRUE(store);
    constexpr int kThreads = 8;
    constexpr int kRounds = 3;
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it; the other captures stay valid because the threads
      // are joined before they leave scope.
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          for (int i = 0; i < kObjects; ++i) {
            // Staggers the starting points while still visiting each object once per round: thread
            // 7 starts at 21 and wraps to 0 at i = 3.
            const int n = (i + t * 3) % kObjects;
            auto got = store->get(key(n));
            if (got.has_value() && *got == object(n)) {
              ++good;
            } else {
              ++bad;
            }
          }
          auto missing = store->get("ue5/none/" + std::to_string(t));
          if (missing.has_value() || missing.error().kind() != ErrorKind::NotFound) ++bad;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    // 8 * 3 * 24 = 576 matching reads; the expected misses aren't counted as good.
    EXPECT_EQ(good.load(), kThreads * kRounds * kObjects);
    EXPECT_THAT(clock->sleeps(), IsEmpty());
  }
}

}  // namespace
}  // namespace corbelwick::test
