// open_store's choice of form, FolderStore reads, and the pure rules of the HTTP form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>

#include "address_space_cap.hpp"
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
      // The cast shows which form open_store chose, and it must be asserted before the pointer is
      // used for the checks that follow.
      auto* http = dynamic_cast<HttpStore*>(store->get());
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->base(), c.where);
      // The shipped settings: the system's trust store, real waits, a 60-second timeout, and
      // bodies of up to 256 MiB (one byte more is refused).
      const HttpStoreOptions& shipped = http->options();
      EXPECT_EQ(shipped.ca_file, "");
      EXPECT_EQ(shipped.clock, platform::real_clock());
      EXPECT_EQ(shipped.timeout, std::chrono::seconds(60));
      // 268435456 is 256 * 1024 * 1024.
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
    // A folder with a file's name, used to check that an existing entry which is not a regular
    // file gives Io and not NotFound.
    std::filesystem::create_directories(root_ / "ue5/folder.bin");
    // The length is given because the literal holds a zero byte: 5 + 1 + 5 = 11. Without it the
    // string would end after "chunk".
    write(root_ / "ue5/chunks/ab/abcd.bin", std::string("chunk\0bytes", 11));
    write(root_ / "ue5/empty.json", "");
    // This file really exists beside the store, so a refusal of ../secret cannot be mistaken for a
    // file that is not there.
    write(dir_ / "secret", "outside the store");
  }
  static void write(const std::filesystem::path& p, const std::string& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are on their
    // way to the file before the next step opens or resizes it.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // Members are initialized in the order they are declared, and each of these paths is built from
  // the one before it. Reordering them would read a member before it is set.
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
  // An empty file is an object of zero bytes, not a missing one.
  EXPECT_EQ(*empty, "");
}

TEST_F(FolderStoreTest, Failures) {
  FolderStore store(root_);
  struct Case {
    std::string key;
    ErrorKind kind;
    std::string display;  // empty: not checked
  };
  // A key that runs through a regular file (ue5/empty.json/x) counts as not found, like one
  // through a missing folder. Keys with .. segments are Malformed even though ue5/../../secret
  // would lead to a file that exists, so the answer rests on the key's form and not on what is on
  // disk.
  const std::vector<Case> cases = {
      {"ue5/chunks/ab/none.bin", ErrorKind::NotFound, "ue5/chunks/ab/none.bin is not in the store"},
      {"ue5/nofolder/x.bin", ErrorKind::NotFound, "ue5/nofolder/x.bin is not in the store"},
      {"ue5/empty.json/x", ErrorKind::NotFound, "ue5/empty.json/x is not in the store"},
      {"../secret", ErrorKind::Malformed, "the build data is malformed: ../secret: empty, . or .. segment"},
      {"ue5/../../secret", ErrorKind::Malformed, "the build data is malformed: ue5/../../secret: empty, . or .. segment"},
      {"/etc/hostname", ErrorKind::Malformed, ""},
      {".corbelwick/installed.json", ErrorKind::Malformed, ""},
      {"ue5/folder.bin", ErrorKind::Io, "ue5/folder.bin: not a regular file"},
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

// A pipe never ends its read (it waits for a writer), a device may never stop giving bytes:
// neither is a store object, and neither may hold a job.
TEST_F(FolderStoreTest, OnlyRegularFilesAreRead) {
  const std::string channel = "ue5/channels/stable/win-x64.json";
  std::filesystem::create_directories(root_ / "ue5/channels/stable");
  ASSERT_EQ(::mkfifo((root_ / channel).c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", root_ / "ue5/zero.bin");
  struct Case {
    // The root varies by case so that /dev/zero can be asked for directly, as key "zero" under
    // /dev, as well as through a link inside the store.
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
    // The two guards cover different failures: the watchdog a read that waits for ever on the
    // pipe, the cap below a read that keeps growing on /dev/zero. The cap leaves 1 GiB above what
    // the process already uses.
    const HangWatchdog watchdog("a folder store read of " + (c.root / c.key).string(), std::chrono::seconds(60));
    const auto cap = AddressSpaceCap::above_current(std::uint64_t{1} << 30);
    auto got = FolderStore(c.root).get(c.key);
    ASSERT_FALSE(got.has_value()) << got->size() << " bytes read";
    ASSERT_EQ(got.error().kind(), ErrorKind::Io) << got.error().display();
    // The key and the cause, in the form of any error with a path.
    EXPECT_EQ(got.error().display(), c.key + ": not a regular file");
  }
}

// The HTTP store's bounds, from the file's size: a known length is read to one byte past it,
// anything else up to the cap, and a file larger than the cap is refused without being read.
TEST_F(FolderStoreTest, ReadsNoMoreThanTheCallerOrTheCapAllows) {
  const std::string chunk = "ue5/chunks/cd/cd00.zst";
  const std::string content(1108, 'c');
  write(root_ / "ue5/exact.bin", content);
  std::filesystem::create_directories(root_ / "ue5/chunks/cd");
  // A chunk swapped for a 1 GiB sparse file: no disk is used, and only 1,109 bytes may be read.
  write(root_ / chunk, "");
  std::filesystem::resize_file(root_ / chunk, std::uint64_t{1} << 30);
  const std::string huge = "ue5/huge.bin";
  write(root_ / huge, "");
  // One byte past the limit is the smallest size that must be refused. The file is extended
  // without writing data, so the case stays cheap.
  std::filesystem::resize_file(root_ / huge, kStoreMaxObject + 1);
  const std::string cap = "ue5/at_cap.bin";
  write(root_ / cap, "");
  std::filesystem::resize_file(root_ / cap, 4096);
  const std::string untrusted = "is larger than any store object";
  struct Case {
    std::string what;
    std::filesystem::path root;
    std::string key;
    GetOptions options;
    // A value means success with that many bytes, even where the content was cut.
    std::optional<std::size_t> size;  // none: refused as too large
  };
  const auto known = [](std::uint64_t n) { GetOptions o; o.known_size = n; return o; };
  const auto capped = [](std::uint64_t n) { GetOptions o; o.max_size = n; return o; };
  // Both bounds are set and disagree: the 4,096-byte file fits its known size but not the cap of
  // 100, and the cap must win.
  GetOptions known_over_cap = known(4096);
  known_over_cap.max_size = 100;
  // A known size of 1000 against 1,108 bytes returns 1,001: the extra byte tells the caller that
  // the object is too long without reading the rest. A known size of 2000 returns all 1,108, and
  // the caller sees that it is short. Without a known size there is no cutting: 4,096 bytes pass a
  // cap of 4096 and are refused at 4095.
  const std::vector<Case> cases = {
      {"a chunk of its known size", root_, "ue5/exact.bin", known(1108), 1108},
      {"shorter than known: the caller's check refuses it", root_, "ue5/exact.bin", known(2000), 1108},
      {"longer than known: cut one byte past it", root_, "ue5/exact.bin", known(1000), 1001},
      {"a 1 GiB sparse file in place of a 1,108-byte chunk", root_, chunk, known(1108), 1109},
      {"the same without a known size: over the object cap", root_, chunk, {}, std::nullopt},
      {"one byte over the object cap", root_, huge, {}, std::nullopt},
      {"exactly the caller's cap", root_, cap, capped(4096), 4096},
      {"one byte over the caller's cap", root_, cap, capped(4095), std::nullopt},
      {"a known size over the caller's cap: the cap holds", root_, cap, known_over_cap, std::nullopt},
      // Its size says 0 and its content is longer: a file that grows while it is read.
      {"a file longer than its size says, over the cap", "/proc/self", "maps", capped(16), std::nullopt},
      {"the same with a known size: cut", "/proc/self", "maps", known(16), 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = FolderStore(c.root).get(c.key, c.options);
    if (c.size) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(got->size(), *c.size);
    } else {
      ASSERT_FALSE(got.has_value()) << got->size() << " bytes read";
      EXPECT_EQ(got.error().display(), "the update is not trustworthy: " + c.key + " " + untrusted);
    }
  }
}

// A 16 GiB chunk under a 4 GB address space: the read ended the program with std::bad_alloc.
TEST_F(FolderStoreTest, AHugeFileNeverEndsTheProgram) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve far more address space than any cap allows";
  const std::string chunk = "ue5/chunks/ef/ef00.zst";
  std::filesystem::create_directories(root_ / "ue5/chunks/ef");
  write(root_ / chunk, "");
  // Without a known size, a buffer sized from this file would need 16 GiB, four times the address
  // space the child is given.
  std::filesystem::resize_file(root_ / chunk, std::uint64_t{16} << 30);
  // In this style the child process starts the test program afresh instead of going on from a
  // fork, which suits a program that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The address space limit holds for the whole process, so it is set inside the child, where it
  // cannot affect later tests. The child exits with 0 only if the known size cuts the read at 1108
  // + 1 = 1109 bytes and the plain read is refused as Untrusted; ending through std::bad_alloc
  // would not give that code.
  EXPECT_EXIT(
      {
        const auto cap = AddressSpaceCap::total(std::uint64_t{4} << 30);
        FolderStore store(root_);
        GetOptions options;
        options.known_size = 1108;
        auto cut = store.get(chunk, options);
        auto whole = store.get(chunk);
        const bool sound = cut && cut->size() == 1109 && !whole && whole.error().kind() == ErrorKind::Untrusted;
        std::_Exit(sound ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FolderStoreTest, AnUpperCaseSchemeIsAFolderThatIsNotThere) {
  auto store = open_store("HTTP://127.0.0.1:1/store", kUserAgent);
  ASSERT_TRUE(store.has_value());
  auto got = (*store)->get("ue5/channels/game/stable.json");
  ASSERT_FALSE(got.has_value());
  // The whole address is taken as a relative folder path that does not exist. A request to that
  // port would have failed with an Http error instead, so NotFound shows that none was made.
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
}

TEST(RetryAfter, OnlyPlainUnsignedDecimalsCount) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  };
  // 18446744073709551615 is the largest 64-bit value; one more gives no value instead of being
  // clamped. A single leading plus and leading zeros are accepted, but blanks are not trimmed, and
  // a date counts as no value.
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
    // Zero and no value must stay apart: in the HTTP store's tests, a Retry-After of 0 brings the
    // waits down to 0, while an unreadable one leaves the usual 1, 2, 4 seconds.
    EXPECT_EQ(parse_retry_after(c.value), c.seconds);
  }
}

TEST(HttpStatusReason, RegisteredPhrasesAndTheRest) {
  EXPECT_EQ(http_status_reason(503), "HTTP 503 Service Unavailable");
  EXPECT_EQ(http_status_reason(500), "HTTP 500 Internal Server Error");
  EXPECT_EQ(http_status_reason(429), "HTTP 429 Too Many Requests");
  EXPECT_EQ(http_status_reason(302), "HTTP 302 Found");
  EXPECT_EQ(http_status_reason(511), "HTTP 511 Network Authentication Required");
  // A code without a registered phrase keeps its number and gets a fixed marker, so the reason
  // still says what the server sent. The next line shows the same for a code in the success range.
  EXPECT_EQ(http_status_reason(520), "HTTP 520 <unknown status code>");
  EXPECT_EQ(http_status_reason(299), "HTTP 299 <unknown status code>");
}

}  // namespace
}  // namespace corbelwick::test
