#include "engine/sha256.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/state.hpp"
#include "publisher.hpp"

namespace corbelwick {
namespace {

// Both engines where the CPU has the SHA extensions; OpenSSL alone otherwise.
std::vector<Sha256::Engine> engines() {
  if (cpu_has_sha_extensions()) return {Sha256::Engine::Best, Sha256::Engine::OpenSsl};
  return {Sha256::Engine::OpenSsl};
}

const char* name(Sha256::Engine e) { return e == Sha256::Engine::Best ? "sha extensions" : "openssl"; }

TEST(Sha256, BestUsesTheExtensionsExactlyWhenTheCpuHasThem) {
  EXPECT_EQ(Sha256(Sha256::Engine::Best).uses_sha_extensions(), cpu_has_sha_extensions());
  EXPECT_FALSE(Sha256(Sha256::Engine::OpenSsl).uses_sha_extensions());
}

TEST(Sha256, KnownDigests) {
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  for (const auto engine : engines()) {
    SCOPED_TRACE(name(engine));
    EXPECT_EQ(Sha256(engine).hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 abc(engine);
    abc.update("abc");
    EXPECT_EQ(abc.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the length no longer fits the block of the final padding.
    Sha256 running(engine);
    EXPECT_TRUE(
        running.update_if_digest_is(two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
    EXPECT_EQ(running.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  }
}

// A chunk fed at every position of the running digest's partial block, of lengths around the
// block and padding boundaries: it is taken exactly when its own digest is the expected one,
// and a refused chunk leaves no trace in the running digest.
TEST(Sha256, ChunkDigestAndRunningDigestAtEveryBlockOffset) {
  const std::vector<std::size_t> prefixes = {0, 1, 7, 55, 56, 63, 64, 65, 100, 1000};
  const std::vector<std::size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099, 1 << 20};
  for (const auto engine : engines()) {
    for (const std::size_t prefix : prefixes) {
      for (const std::size_t len : lengths) {
        SCOPED_TRACE(std::string(name(engine)) + ", prefix " + std::to_string(prefix) + ", length " +
                     std::to_string(len));
        const std::string head = test::random_bytes(prefix, prefix + 1);
        const std::string chunk = test::random_bytes(len, len + 7);
        std::string other = chunk;
        if (!other.empty()) other.back() = static_cast<char>(other.back() ^ 1);
        Sha256 running(engine);
        running.update(head);
        EXPECT_FALSE(running.update_if_digest_is(chunk, sha256_hex(other + "x")));
        EXPECT_TRUE(running.update_if_digest_is(chunk, sha256_hex(chunk)));
        if (!other.empty()) {
          EXPECT_FALSE(running.update_if_digest_is(other, sha256_hex(chunk)));
        }
        EXPECT_EQ(running.hex(), sha256_hex(head + chunk));
      }
    }
  }
}

// A file assembled from many chunks of uneven sizes, mixed with plain updates, as pass 1 and
// pass 3 feed it.
TEST(Sha256, LongStreamOfUnevenPieces) {
  const std::string all = test::random_bytes(3 * 1024 * 1024 + 17, 42);
  for (const auto engine : engines()) {
    SCOPED_TRACE(name(engine));
    Sha256 running(engine);
    std::size_t off = 0;
    std::uint64_t step = 1;
    bool plain = false;
    while (off < all.size()) {
      step = step * 6364136223846793005ull + 1442695040888963407ull;
      const std::size_t n = std::min<std::size_t>(all.size() - off, (step >> 33) % 70000);
      const std::string_view piece(all.data() + off, n);
      if (plain) {
        running.update(piece);
      } else {
        ASSERT_TRUE(running.update_if_digest_is(piece, sha256_hex(piece))) << "at " << off;
      }
      plain = !plain;
      off += n;
    }
    EXPECT_EQ(running.hex(), sha256_hex(all));
  }
}

}  // namespace
}  // namespace corbelwick
