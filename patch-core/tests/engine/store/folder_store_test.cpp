// open_store's choice of form, FolderStore reads, and the pure rules of the HTTP form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "engine/store.hpp"
#include "http_store.hpp"
#include "hang_watchdog.hpp"
#include "store_test_support.hpp"
#include "temp_dir.hpp"

namespace corbelwick::test {
namespace {

TEST(OpenStore, PicksTheFormByExactPrefix) {
  struct Case {
    std::string url;
    bool http;
    std::string where;  // base for HTTP, root for a folder
  };
  const std::vector<Case> cases = {
      {"https://cdn.example.com/store", true, "https://cdn.example.com/store"},
      {"http://127.0.0.1:8080/s/", true, "http://127.0.0.1:8080/s"},
      {"https://cdn.example.com/store///", true, "https://cdn.example.com/store"},
      {"HTTPS://cdn.example.com/store", false, "HTTPS://cdn.example.com/store"},
      {"Http://cdn.example.com", false, "Http://cdn.example.com"},
      {"file:///srv/store", false, "/srv/store"},
      {"file://C:/Games/store", false, "C:/Games/store"},
      {"file://%2Fsrv", false, "%2Fsrv"},
      {"/srv/store", false, "/srv/store"},
      {"relative/store/", false, "relative/store/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto store = open_store(c.url, kUserAgent);
    ASSERT_TRUE(store.has_value()) << store.error().display();
    if (c.http) {
      auto* http = dynamic_cast<HttpStore*>(store->get());
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->base(), c.where);
      // The shipped settings: the system's trust store, real waits, a 60-second timeout, and
      // bodies of up to 256 MiB (one byte more is refused).
      const HttpStoreOptions& shipped = http->options();
      EXPECT_EQ(shipped.ca_file, "");
      EXPECT_EQ(shipped.clock, platform::real_clock());
      EXPECT_EQ(shipped.timeout, std::chrono::seconds(60));
      EXPECT_EQ(shipped.max_object, 268435456u);
    } else {
      auto* folder = dynamic_cast<FolderStore*>(store->get());
      ASSERT_NE(folder, nullptr);
      EXPECT_EQ(folder->root(), std::filesystem::path(c.where));
    }
    EXPECT_EQ((*store)->describe(), c.where);
  }
}

class FolderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "ue5/chunks/ab");
    std::filesystem::create_directories(root_ / "ue5/folder.bin");
    write(root_ / "ue5/chunks/ab/abcd.bin", std::string("chunk\0bytes", 11));
    write(root_ / "ue5/empty.json", "");
    write(dir_ / "secret", "outside the store");
  }
  static void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
  const std::filesystem::path root_ = dir_ / "store";
};

TEST_F(FolderStoreTest, ReadsKeysUnderItsRoot) {
  auto store = open_store("file://" + root_.string(), kUserAgent);
  ASSERT_TRUE(store.has_value());
  auto got = (*store)->get("ue5/chunks/ab/abcd.bin");
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, std::string("chunk\0bytes", 11));
  auto empty = (*store)->get("ue5/empty.json");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_EQ(*empty, "");
}

TEST_F(FolderStoreTest, Failures) {
  FolderStore store(root_);
  struct Case {
    std::string key;
    ErrorKind kind;
    std::string display;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"ue5/chunks/ab/none.bin", ErrorKind::NotFound, "ue5/chunks/ab/none.bin is not in the store"},
      {"ue5/nofolder/x.bin", ErrorKind::NotFound, "ue5/nofolder/x.bin is not in the store"},
      {"ue5/empty.json/x", ErrorKind::NotFound, "ue5/empty.json/x is not in the store"},
      {"../secret", ErrorKind::Malformed, "the build data is malformed: ../secret: empty, . or .. segment"},
      {"ue5/../../secret", ErrorKind::Malformed, "the build data is malformed: ue5/../../secret: empty, . or .. segment"},
      {"/etc/hostname", ErrorKind::Malformed, ""},
      {".corbelwick/installed.json", ErrorKind::Malformed, ""},
      {"ue5/folder.bin", ErrorKind::Io, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = store.get(c.key);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(got.error().display(), c.display);
    }
  }
}

// Caps the address space the process may add while it lives, so that a read that never ends
// fails on an allocation instead of taking the machine's memory.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(std::uint64_t extra) {
    ::getrlimit(RLIMIT_AS, &saved_);
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit cap = saved_;
    cap.rlim_cur = std::min<rlim_t>(saved_.rlim_max, pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra);
    ::setrlimit(RLIMIT_AS, &cap);
  }
  ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &saved_); }
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  rlimit saved_{};
};

// A pipe never ends its read (it waits for a writer), a device may never stop giving bytes:
// neither is a store object, and neither may hold a job.
TEST_F(FolderStoreTest, OnlyRegularFilesAreRead) {
  const std::string channel = "ue5/channels/stable/win-x64.json";
  std::filesystem::create_directories(root_ / "ue5/channels/stable");
  ASSERT_EQ(::mkfifo((root_ / channel).c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", root_ / "ue5/zero.bin");
  struct Case {
    std::filesystem::path root;
    std::string key;
  };
  const std::vector<Case> cases = {
      {root_, channel},         // a pipe without a writer
      {"/dev", "zero"},         // a device that never runs dry
      {root_, "ue5/zero.bin"},  // the same through a link in the store
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root / c.key);
    const HangWatchdog watchdog("a folder store read of " + (c.root / c.key).string(), std::chrono::seconds(60));
    const AddressSpaceCap cap(std::uint64_t{1} << 30);
    auto got = FolderStore(c.root).get(c.key);
    ASSERT_FALSE(got.has_value()) << got->size() << " bytes read";
    ASSERT_EQ(got.error().kind(), ErrorKind::Io) << got.error().display();
    EXPECT_EQ(got.error().get<PatchError::Io>()->error.code, EINVAL) << got.error().display();
  }
}

TEST_F(FolderStoreTest, AnUpperCaseSchemeIsAFolderThatIsNotThere) {
  auto store = open_store("HTTP://127.0.0.1:1/store", kUserAgent);
  ASSERT_TRUE(store.has_value());
  auto got = (*store)->get("ue5/channels/game/stable.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
}

TEST(RetryAfter, OnlyPlainUnsignedDecimalsCount) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"120", 120},
      {"300", 300},
      {"+7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++7", std::nullopt},
      {"-1", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"\t5", std::nullopt},
      {"5s", std::nullopt},
      {"1.5", std::nullopt},
      {"0x10", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_retry_after(c.value), c.seconds);
  }
}

TEST(HttpStatusReason, RegisteredPhrasesAndTheRest) {
  EXPECT_EQ(http_status_reason(503), "HTTP 503 Service Unavailable");
  EXPECT_EQ(http_status_reason(500), "HTTP 500 Internal Server Error");
  EXPECT_EQ(http_status_reason(429), "HTTP 429 Too Many Requests");
  EXPECT_EQ(http_status_reason(302), "HTTP 302 Found");
  EXPECT_EQ(http_status_reason(511), "HTTP 511 Network Authentication Required");
  EXPECT_EQ(http_status_reason(520), "HTTP 520 <unknown status code>");
  EXPECT_EQ(http_status_reason(299), "HTTP 299 <unknown status code>");
}

}  // namespace
}  // namespace corbelwick::test
