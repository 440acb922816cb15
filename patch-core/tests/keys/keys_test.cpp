/*
 * Pins the path from key text to a map of trusted keys: strict Base64 decoding, length and curve
 * checks, an id taken from a hash, and a lookup by that id. The early tests take the steps singly,
 * with tables and with OpenSSL-backed helpers as reference. The later ones wrap keys made from
 * fixed seeds in small JSON documents and send them down the whole path, fixing the accepted
 * forms, the error wording and the exit code. The last test loads the keys through
 * load_trusted_keys and expects the same id and text as the key-id test, so replacing that key
 * means changing both.
 */
#include "keys/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ed25519_fixture.hpp"

namespace corbelwick {
namespace {

using test::base64;
using test::public_key;
using test::seed_of;

struct Base64Case {
  std::string text;
  std::optional<std::string> bytes;  // nullopt: must be refused
};

// Each byte string may have one spelling. "Zg==" and "Zh==" both carry 0x66 in their first eight
// bits, but g is 32 (100000) and h is 33 (100001), so the second leaves a stray low bit and must
// be refused.
TEST(DecodeBase64Strict, AcceptsOnlyCanonicalPaddedStandardBase64) {
  const std::vector<Base64Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      // Padding missing, short or extra.
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm9v====", std::nullopt},
      {"Zm9vY===", std::nullopt},
      {"====", std::nullopt},
      {"=", std::nullopt},
      {"Z", std::nullopt},
      // Data after padding.
      {"Zg==Zg==", std::nullopt},
      {"Zm=v", std::nullopt},
      // Unused low bits set: a second encoding of the same bytes.
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      // Any other byte, white space included.
      {" Zg==", std::nullopt},
      {"Zg==\n", std::nullopt},
      {"Zm\r\n9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"-_-_", std::nullopt},
      {"Zm9v\xc3\xa9", std::nullopt},
      {std::string("Zm\0v", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = decode_base64_strict(c.text);
    if (c.bytes) {
      // GoogleTest evaluates the streamed text when the assertion fails, so error() is not read
      // from a successful result.
      ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << "'" << c.text << "' decoded";
      // The wording of the reason is left open here; it just has to exist.
      EXPECT_FALSE(got.error().empty());
    }
  }
}

TEST(DecodeBase64Strict, RandomInputAgreesWithAReferenceEncoder) {
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(7);
  // Every byte string round-trips through a reference encoder.
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 39, which covers the three padding cases: none, one = and two.
    std::string bytes(rng() % 40, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    const auto decoded = decode_base64_strict(base64(bytes));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    ASSERT_EQ(*decoded, bytes);
  }
  // Whatever text is accepted is exactly the reference encoding of what it decodes to, so
  // no second spelling of any byte string gets through.
  const std::string alphabet = "AQgwZz09+/=== \n-";
  int accepted = 0;
  for (int round = 0; round < 50000; ++round) {
    // Lengths of 0 to 12 include those that are no multiple of four, which must be refused
    // whatever the characters.
    std::string text(rng() % 13, '\0');
    // The alphabet is weighted to reach the edge cases. Three of its 16 characters are =, and A,
    // Q, g and w stand for 0, 16, 32 and 48, whose low four bits are zero, so they may precede ==.
    // Z, z and 9 (25, 51 and 61) may not.
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    const auto decoded = decode_base64_strict(text);
    if (!decoded) continue;
    ++accepted;
    ASSERT_EQ(base64(*decoded), text);
  }
  // Refused texts skip the comparison, so without this floor a decoder that refuses everything
  // would pass the loop.
  EXPECT_GT(accepted, 100);
}

// The hex is the 32-byte key encoding: y with its lowest byte first, and the sign of x in the top
// bit of the last byte. So "02...00" is y = 2 and "02...80" is y = 2 with the sign bit set.
KeyBytes key_of(std::string_view hex) { return test::unhex_array<32>(hex); }

TEST(IsCurvePoint, DecompressionTable) {
  struct Case {
    const char* hex;
    bool point;
  };
  // With p = 2^255 - 19, whose encoding is ed ff ... 7f, the entry starting ee is p + 1. The last
  // entry starts ec and ends ff, which is y = p - 1 = -1 plus the sign bit; y² = 1 there, so x = 0
  // again.
  const std::vector<Case> cases = {
      // The base point B.
      {"5866666666666666666666666666666666666666666666666666666666666666", true},
      // The identity (y = 1); small order is not refused.
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      // y = 0: x² = −1, a point of order 4, root found through sqrt(−1).
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      // y = 3 needs the sqrt(−1) step, y = 9 does not; the sign bit picks x or −x.
      {"0300000000000000000000000000000000000000000000000000000000000000", true},
      {"0300000000000000000000000000000000000000000000000000000000000080", true},
      {"0900000000000000000000000000000000000000000000000000000000000000", true},
      // (y² − 1)/(d·y² + 1) is not a square for y = 2, 7 and 12.
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      {"0200000000000000000000000000000000000000000000000000000000000080", false},
      {"0700000000000000000000000000000000000000000000000000000000000000", false},
      {"0c00000000000000000000000000000000000000000000000000000000000000", false},
      // y at or above p is taken modulo p: p + 1 is y = 1, p + 2 is y = 2.
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      // x = 0 with the sign bit set is read as x = 0, as the verifier reads it.
      {"0100000000000000000000000000000000000000000000000000000000000080", true},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_curve_point(key_of(c.hex)), c.point) << c.hex;
}

// Guards against a check that is too strict: 64 keys derived by OpenSSL, from seeds filled with 0
// to 63, must all pass.
TEST(IsCurvePoint, EveryGeneratedPublicKeyIsAPoint) {
  for (int i = 0; i < 64; ++i) {
    const KeyBytes key = public_key(seed_of(static_cast<std::uint8_t>(i)));
    EXPECT_TRUE(is_curve_point(key)) << i;
  }
}

TEST(KeyId, FirstFourBytesOfSha256InLowerCaseHex) {
  // SHA-256 of the 32 zero bytes begins 66687aad.
  EXPECT_EQ(key_id(KeyBytes{}), "66687aad");
  // The 44 characters with one = decode to 11 * 3 - 1 = 32 bytes, which exactly fill the key array
  // below.
  const auto shipped = decode_base64_strict("JtXxT2OBSMldy/oZ+jf+BB1mcX8xIoiFJmIRpfT7uSY=");
  ASSERT_TRUE(shipped.has_value());
  KeyBytes bytes{};
  std::copy(shipped->begin(), shipped->end(), bytes.begin());
  EXPECT_EQ(key_id(bytes), "47baff6a");
}

// One key in the three forms the tests need. The id and the text both derive from bytes, so an
// unaltered entry is consistent, and tests break one form at a time.
struct Entry {
  std::string id;
  std::string text;
  KeyBytes bytes;
};

Entry entry(std::uint8_t seed) {
  const KeyBytes key = public_key(seed_of(seed));
  return {key_id(key), base64(key.data(), key.size()), key};
}

// Takes a list of pairs, not a map, so that a test controls the order of members and can repeat an
// id. Nothing is escaped: ids and texts must already be valid inside a JSON string.
std::string keys_file(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{\"note\": \"test keys\", \"keys\": {";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i != 0) out += ", ";
    out += "\"" + members[i].first + "\": \"" + members[i].second + "\"";
  }
  return out + "}}";
}

// The members go in as c, a, b. Since ids are hash prefixes, their order is unrelated to the seed
// order, so the test checks that they are sorted and does not expect a, b, c.
TEST(TrustedKeysFromText, BuildsTheMapInIdOrder) {
  const Entry a = entry(1), b = entry(2), c = entry(3);
  const auto keys = trusted_keys_from_text(keys_file({{c.id, c.text}, {a.id, a.text}, {b.id, b.text}}));
  ASSERT_TRUE(keys.has_value()) << keys.error().message << ": " << keys.error().detail;
  ASSERT_EQ(keys->size(), 3u);
  std::vector<std::string> ids;
  for (const auto& [id, key] : *keys) ids.push_back(id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(keys->at(a.id).bytes, a.bytes);
  EXPECT_EQ(keys->at(c.id).bytes, c.bytes);
  // A missing id of the usual length, made of a character that lower-case hex cannot contain, so
  // it cannot match by chance.
  EXPECT_EQ(keys->find(std::string(a.id.size(), 'X')), keys->end());
}

TEST(TrustedKeysFromText, AcceptedForms) {
  const Entry a = entry(1);
  struct Case {
    std::string name;
    std::string text;
    std::size_t count;
  };
  // In the array form the single element is the id-to-key object itself, with no "keys" member
  // around it. The white-space case mixes JSON escapes with raw UTF-8 for U+00A0 and U+3000, so
  // trimming has to happen after unescaping and has to cover Unicode spaces. The duplicate case
  // shows that a replaced value is not decoded at all.
  const std::vector<Case> cases = {
      {"empty keys", R"({"keys": {}})", 0},
      {"other members of any kind",
       R"({"note": 5, "keys": {")" + a.id + R"(": ")" + a.text + R"("}, "more": {"x": [1, null]}, "z": "s"})", 1},
      {"array form", R"( [ {")" + a.id + R"(": ")" + a.text + R"("} ] )", 1},
      {"white space around the key text",
       R"({"keys": {")" + a.id + R"(": " \t\n\r)" + a.text + "\xc2\xa0\xe3\x80\x80\\u2028\\u0085\"}}", 1},
      {"later duplicate replaces a bad earlier one",
       R"({"keys": {")" + a.id + R"(": "not base64", ")" + a.id + R"(": ")" + a.text + R"("}})", 1},
  };
  for (const auto& c : cases) {
    const auto keys = trusted_keys_from_text(c.text);
    ASSERT_TRUE(keys.has_value()) << c.name << ": " << keys.error().message << ": " << keys.error().detail;
    EXPECT_EQ(keys->size(), c.count) << c.name;
    // The cases that expect one key all use entry a, so its id is the one to look up.
    if (c.count == 1) {
      EXPECT_EQ(keys->at(a.id).bytes, a.bytes) << c.name;
    }
  }
}

TEST(TrustedKeysFromText, FatalMessages) {
  const Entry a = entry(1), b = entry(2);
  const KeyBytes non_point = key_of("0200000000000000000000000000000000000000000000000000000000000000");
  // The id is computed from the bad bytes themselves, so it matches and the curve check is the
  // sole reason for refusal.
  const std::string non_point_id = key_id(non_point);
  // Differs from the right id in case alone, which needs at least one letter from a to f in the id
  // of seed 1; the comparison is case-sensitive.
  std::string upper_id = a.id;
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string invalid = "keys/trusted.json holds valid ed25519 keys";
  const auto mismatch = [](const std::string& id) { return "keys/trusted.json: key id " + id + " does not match its key"; };
  // Built through PatchError so that the expected detail follows its formatting; the assertion
  // after the loop pins the start of that format literally.
  const auto malformed = [](const std::string& m) { return PatchError::malformed(m).developer(); };

  struct Case {
    std::string name;
    std::string text;
    std::string message;
    std::string detail;  // empty: only a non-empty reader description is expected
  };
  // Messages fall in three groups: the text does not parse, a key is invalid, or an id does not
  // match. The 31- and 33-byte cases carry the id of a different key yet expect the invalid-key
  // message, so key validity is judged before the id. "blank before the id" expects two spaces
  // after "says": one from the message, one from the id. In the last case the valid text comes
  // first and "bad" replaces it, so the file fails.
  const std::vector<Case> cases = {
      {"not JSON", "keys", "keys/trusted.json parses", ""},
      {"keys missing", R"({"note": "x"})", "keys/trusted.json parses", ""},
      {"keys twice", R"({"keys": {}, "keys": {}})", "keys/trusted.json parses", ""},
      {"keys not an object", R"({"keys": []})", "keys/trusted.json parses", ""},
      {"key text not a string", R"({"keys": {"12345678": 5}})", "keys/trusted.json parses", ""},
      {"two-element array", R"([{}, {}])", "keys/trusted.json parses", ""},
      {"text after the value", R"({"keys": {}} x)", "keys/trusted.json parses", ""},
      {"missing final =", keys_file({{a.id, a.text.substr(0, a.text.size() - 1)}}), invalid, ""},
      {"31 bytes", keys_file({{a.id, base64(a.bytes.data(), 31)}}), invalid, malformed("public key: not 32 bytes")},
      {"33 bytes", keys_file({{a.id, base64(std::string(33, 'k'))}}), invalid, malformed("public key: not 32 bytes")},
      {"not a curve point", keys_file({{non_point_id, base64(non_point.data(), 32)}}), invalid,
       malformed("public key: signature error")},
      {"upper-case id", keys_file({{upper_id, a.text}}), mismatch(upper_id),
       "computed " + a.id + ", file says " + upper_id},
      {"blank before the id", keys_file({{" " + a.id, a.text}}), mismatch(" " + a.id),
       "computed " + a.id + ", file says  " + a.id},
      {"blank after the id", keys_file({{a.id + " ", a.text}}), mismatch(a.id + " "), ""},
      {"short id", keys_file({{a.id.substr(0, 7), a.text}}), mismatch(a.id.substr(0, 7)), ""},
      {"another key's id", keys_file({{b.id, a.text}}), mismatch(b.id), "computed " + a.id + ", file says " + b.id},
      // Entries are tested in ascending id order, whatever their order in the file.
      {"first failure by id order", keys_file({{"ffffffff", a.text}, {"00000000", b.text}}), mismatch("00000000"), ""},
      {"earlier duplicate is never tested", keys_file({{a.id, a.text}, {a.id, "bad"}}), invalid, ""},
  };
  for (const auto& c : cases) {
    const auto keys = trusted_keys_from_text(c.text);
    ASSERT_FALSE(keys.has_value()) << c.name;
    EXPECT_EQ(keys.error().message, c.message) << c.name;
    // An empty detail in the table means the exact text is not pinned, but some explanation must
    // still reach the reader.
    if (c.detail.empty()) {
      EXPECT_FALSE(keys.error().detail.empty()) << c.name;
    } else {
      EXPECT_EQ(keys.error().detail, c.detail) << c.name;
    }
  }
  // A Base64 fault is reported as a Malformed public key with the decoder's description.
  const auto no_pad = trusted_keys_from_text(keys_file({{a.id, a.text.substr(0, a.text.size() - 1)}}));
  EXPECT_THAT(no_pad.error().detail, ::testing::StartsWith("Malformed(\"public key: "));
}

// EXPECT_EXIT runs the call in a child process and matches the pattern against its standard error,
// so the exit does not end the test run. The pattern is a regular expression, hence the escaped
// dots; the id is plain hex and needs no escaping.
TEST(TrustedKeysOrExitDeathTest, BadFileStopsWithCode101) {
  const Entry a = entry(1);
  EXPECT_EXIT(trusted_keys_or_exit(keys_file({{"00000000", a.text}})), ::testing::ExitedWithCode(101),
              "keys/trusted\\.json: key id 00000000 does not match its key: computed " + a.id + ", file says 00000000");
  // An empty array has no element to read as the key object, so it fails at parsing. The .+
  // requires a detail after the message.
  EXPECT_EXIT(trusted_keys_or_exit("[]"), ::testing::ExitedWithCode(101), "keys/trusted\\.json parses: .+");
}

TEST(LoadTrustedKeys, ShippedFileHoldsThePublisherKey) {
  const TrustedKeys keys = load_trusted_keys();
  ASSERT_EQ(keys.size(), 1u);
  // Stops the test here if the id is absent, since at() below would throw.
  ASSERT_TRUE(keys.contains("47baff6a"));
  EXPECT_EQ(base64(keys.at("47baff6a").bytes.data(), 32), "JtXxT2OBSMldy/oZ+jf+BB1mcX8xIoiFJmIRpfT7uSY=");
}

}  // namespace
}  // namespace corbelwick
