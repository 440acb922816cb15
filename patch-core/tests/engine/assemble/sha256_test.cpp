#include "sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/state.hpp"
#include "publisher.hpp"

namespace corbelwick {
namespace {

TEST(Sha256, KnownDigests) {
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha256().hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update("abc");
  EXPECT_EQ(abc.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 running;
  EXPECT_TRUE(
      running.update_if_digest_is(two_blocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
  EXPECT_EQ(running.hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// A chunk fed at every position of the running digest's partial block, of lengths around the
// block and padding boundaries: it is taken exactly when its own digest is the expected one,
// and a refused chunk leaves no trace in the running digest.
TEST(Sha256, ChunkDigestAndRunningDigestAtEveryBlockOffset) {
  const std::vector<std::size_t> prefixes = {0, 1, 7, 55, 56, 63, 64, 65, 100, 1000};
  const std::vector<std::size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 4099, 1 << 20};
  for (const std::size_t prefix : prefixes) {
    for (const std::size_t len : lengths) {
      SCOPED_TRACE("prefix " + std::to_string(prefix) + ", length " + std::to_string(len));
      const std::string head = test::random_bytes(prefix, prefix + 1);
      const std::string chunk = test::random_bytes(len, len + 7);
      std::string other = chunk;
      if (!other.empty()) other.back() = static_cast<char>(other.back() ^ 1);
      Sha256 running;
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

}  // namespace
}  // namespace corbelwick
