#include "keys/keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>

#include "format/records.hpp"

namespace corbelwick {

namespace detail {
extern const std::string_view kTrustedKeysText;
}

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Base64 symbol value, -1 for bytes outside the standard alphabet.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string describe_byte(unsigned char c) {
  char buf[32];
  if (c >= 0x21 && c <= 0x7e) {
    std::snprintf(buf, sizeof buf, "'%c'", static_cast<char>(c));
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02x", static_cast<unsigned>(c));
  }
  return buf;
}

// The UTF-8 encodings of the Unicode White_Space characters longer than one byte.
constexpr std::string_view kWideSpaces[] = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_unicode_space(std::string_view s) {
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (is_ascii_space(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (std::string_view w : kWideSpaces) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
        break;
      }
    }
  }
  changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (is_ascii_space(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (std::string_view w : kWideSpaces) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr bn_new() { return BnPtr(BN_new()); }

// x² = (y² − 1) / (d·y² + 1) over GF(2^255 − 19) must have a root. Any y below 2^255 is taken
// and reduced modulo p, and a zero x with the sign bit set is taken as x = 0: that is how the
// verifier (OpenSSL) reads a key, so a key accepted there is accepted here and vice versa.
bool decompresses(const KeyBytes& key) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  BnPtr p = bn_new(), d = bn_new(), y = bn_new(), y2 = bn_new(), u = bn_new(), v = bn_new(), vinv = bn_new(),
        a = bn_new(), x = bn_new(), xx = bn_new(), neg_a = bn_new(), e = bn_new(), t = bn_new(), one = bn_new();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !vinv || !a || !x || !xx || !neg_a || !e || !t || !one) return false;

  // p = 2^255 − 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19) || !BN_one(one.get())) return false;
  // d = −121665 / 121666 mod p
  if (!BN_set_word(t.get(), 121666) || !BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) ||
      !BN_mul_word(d.get(), 121665) || !BN_mod(d.get(), d.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) {
    return false;
  }

  KeyBytes le = key;
  le[31] &= 0x7f;  // the sign of x, not part of y
  if (!BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get()) || !BN_mod(y.get(), y.get(), p.get(), ctx.get())) {
    return false;
  }

  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) ||
      !BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) ||
      !BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) {
    return false;
  }
  // v is never 0: −1/d is not a square modulo p.
  if (!BN_mod_inverse(vinv.get(), v.get(), p.get(), ctx.get()) ||
      !BN_mod_mul(a.get(), u.get(), vinv.get(), p.get(), ctx.get())) {
    return false;
  }
  if (BN_is_zero(a.get())) return true;

  // p ≡ 5 (mod 8): x = a^((p+3)/8) is a root of a or of −a; in the second case
  // x·sqrt(−1) is a root of a. Neither: a is not a square and the bytes name no point.
  if (!BN_copy(e.get(), p.get()) || !BN_add_word(e.get(), 3) || !BN_rshift(e.get(), e.get(), 3) ||
      !BN_mod_exp(x.get(), a.get(), e.get(), p.get(), ctx.get()) ||
      !BN_mod_sqr(xx.get(), x.get(), p.get(), ctx.get())) {
    return false;
  }
  if (BN_cmp(xx.get(), a.get()) == 0) return true;
  if (!BN_mod_sub(neg_a.get(), p.get(), a.get(), p.get(), ctx.get())) return false;
  return BN_cmp(xx.get(), neg_a.get()) == 0;
}

}  // namespace

std::string key_id(const KeyBytes& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 4) return {};
  std::string id;
  for (int i = 0; i < 4; ++i) {
    id.push_back(kHexDigits[digest[i] >> 4]);
    id.push_back(kHexDigits[digest[i] & 0x0f]);
  }
  return id;
}

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad != 0 || base64_value(c) < 0) {
      return std::unexpected("invalid symbol " + describe_byte(c) + " at offset " + std::to_string(i));
    }
  }
  if (text.size() % 4 != 0) {
    return std::unexpected("invalid length " + std::to_string(text.size()) + ": missing or extra padding");
  }
  if (pad > 2) return std::unexpected(std::string("invalid padding"));

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  const std::size_t data = text.size() - pad;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // With padding the last symbol carries 2 or 4 bits that belong to no byte; the canonical
  // form has them zero, so each byte string has exactly one accepted encoding.
  if (bits != 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected("non-canonical trailing bits at offset " + std::to_string(data - 1));
  }
  return out;
}

bool is_curve_point(const KeyBytes& key) { return decompresses(key); }

std::expected<TrustedKeys, KeyFileError> trusted_keys_from_text(std::string_view text) {
  auto file = read_key_file(text);
  if (!file) return std::unexpected(KeyFileError{"keys/trusted.json parses", file.error()});

  const auto invalid = [](std::string message) {
    return std::unexpected(
        KeyFileError{"keys/trusted.json holds valid ed25519 keys", PatchError::malformed(std::move(message)).developer()});
  };

  TrustedKeys keys;
  // std::map iterates in ascending byte order of the ids, which is the order of the tests.
  for (const auto& [id, key_text] : *file) {
    auto decoded = decode_base64_strict(trim_unicode_space(key_text));
    if (!decoded) return invalid("public key: " + decoded.error());
    if (decoded->size() != KeyBytes{}.size()) return invalid("public key: not 32 bytes");
    VerifyingKey key;
    std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
    if (!is_curve_point(key.bytes)) return invalid("public key: signature error");
    const std::string computed = key_id(key.bytes);
    if (computed != id) {
      return std::unexpected(KeyFileError{"keys/trusted.json: key id " + id + " does not match its key",
                                          "computed " + computed + ", file says " + id});
    }
    keys.insert_or_assign(id, key);
  }
  return keys;
}

TrustedKeys trusted_keys_or_exit(std::string_view text) {
  auto keys = trusted_keys_from_text(text);
  if (!keys) {
    // The file is part of the program, so this build cannot run: stop as a fatal error.
    std::fprintf(stderr, "%s: %s\n", keys.error().message.c_str(), keys.error().detail.c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  return std::move(*keys);
}

TrustedKeys load_trusted_keys() { return trusted_keys_or_exit(detail::kTrustedKeysText); }

}  // namespace corbelwick
