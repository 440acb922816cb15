#include "keys/signature.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ed25519_fixture.hpp"

namespace corbelwick {
namespace {

using test::Sig;
using test::unhex;
using test::unhex_array;

struct Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// Test vectors of RFC 8032, section 7.1.
const std::vector<Vector> kRfcVectors = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

std::string bytes_of(std::string_view hex) {
  const auto v = unhex(hex);
  return std::string(v.begin(), v.end());
}

VerifyingKey key_of(std::string_view hex) { return VerifyingKey{unhex_array<32>(hex)}; }

// S + L as a 32-byte little-endian number; S < L < 2^253, so it cannot overflow.
Sig add_group_order(Sig sig) {
  const auto order = unhex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum & 0xff);
    carry = sum >> 8;
  }
  return sig;
}

TEST(VerifyPointerSignature, RfcVectors) {
  for (const auto& v : kRfcVectors) {
    const auto secret = unhex_array<32>(v.secret);
    const Sig sig = unhex_array<64>(v.signature);
    const std::string message = bytes_of(v.message);
    // The transcription is right when an independent signer reproduces it.
    ASSERT_EQ(test::public_key(secret), unhex_array<32>(v.public_key)) << v.name;
    ASSERT_EQ(test::sign(secret, message), sig) << v.name;

    const VerifyingKey key = key_of(v.public_key);
    EXPECT_TRUE(verify_pointer_signature(key, message, sig)) << v.name;

    std::string changed = message + " ";
    EXPECT_FALSE(verify_pointer_signature(key, changed, sig)) << v.name;
    if (!message.empty()) {
      changed = message;
      changed[0] = static_cast<char>(changed[0] ^ 1);
      EXPECT_FALSE(verify_pointer_signature(key, changed, sig)) << v.name;
    }
    Sig flipped = sig;
    flipped[0] ^= 0x01;  // R
    EXPECT_FALSE(verify_pointer_signature(key, message, flipped)) << v.name;
    flipped = sig;
    flipped[40] ^= 0x01;  // S
    EXPECT_FALSE(verify_pointer_signature(key, message, flipped)) << v.name;
    // [S + L]B = [S]B, so only the canonical-S rule refuses this one.
    EXPECT_FALSE(verify_pointer_signature(key, message, add_group_order(sig))) << v.name;
  }
}

TEST(VerifyPointerSignature, WrongKeyFails) {
  const Sig sig = unhex_array<64>(kRfcVectors[0].signature);
  EXPECT_FALSE(verify_pointer_signature(key_of(kRfcVectors[1].public_key), "", sig));
  // Bytes that name no curve point verify nothing.
  EXPECT_FALSE(verify_pointer_signature(
      key_of("0200000000000000000000000000000000000000000000000000000000000000"), "", sig));
}

TEST(VerifyPointerSignature, PayloadWhitespaceChangeFails) {
  const auto seed = test::seed_of(9);
  const VerifyingKey key{test::public_key(seed)};
  const std::string payload = R"({"schema":"corbelwick.ue5.pointer/1","seq":7})";
  const Sig sig = test::sign(seed, payload);
  EXPECT_TRUE(verify_pointer_signature(key, payload, sig));
  EXPECT_FALSE(verify_pointer_signature(key, R"({"schema": "corbelwick.ue5.pointer/1","seq":7})", sig));
}

TEST(VerifyPointerSignature, SmallOrderKeysAreNotRefused) {
  // Under A = identity, [S]B − [k]A = [S]B whatever the message, so R = identity and S = 0
  // verifies everything: small-order keys are accepted by choice, and the check is only as
  // good as the trusted key. R, in contrast, is compared as bytes: a second encoding of the
  // identity does not match.
  const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
  const Sig forged = unhex_array<64>(identity + std::string(64, '0'));
  const Sig forged_r_noncanonical =
      unhex_array<64>("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f" + std::string(64, '0'));
  struct Case {
    std::string key;
    std::string note;
  };
  for (const Case& c : std::vector<Case>{
           {identity, "identity"},
           {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "identity with y = p + 1"},
           {"0100000000000000000000000000000000000000000000000000000000000080", "identity with the sign bit"},
       }) {
    const VerifyingKey key = key_of(c.key);
    EXPECT_TRUE(is_curve_point(key.bytes)) << c.note;
    EXPECT_TRUE(verify_pointer_signature(key, "any message", forged)) << c.note;
    EXPECT_TRUE(verify_pointer_signature(key, "", forged)) << c.note;
    EXPECT_FALSE(verify_pointer_signature(key, "any message", forged_r_noncanonical)) << c.note;
  }
  // S with its top bit set is not canonical either.
  Sig top = forged;
  top[63] = 0x80;
  EXPECT_FALSE(verify_pointer_signature(key_of(identity), "", top));
}

}  // namespace
}  // namespace corbelwick
