/*
 * Turns hex text, one-byte seeds and raw buffers into the keys, signatures and Base64 text that
 * tests compare against. A seed becomes an owned OpenSSL key in private_key, and public_key and
 * sign each build that key anew, so calls share no state. When OpenSSL refuses a key or signing
 * step, those two throw instead of handing back a half-filled array.
 */
#pragma once
// Test-side Ed25519 signing and encoding through OpenSSL, independent of the code under test.

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "keys/keys.hpp"

namespace corbelwick::test {

using Seed = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Stops before a lone last digit, so "abc" gives the single byte 0xab and empty text gives an
  // empty vector.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  const auto v = unhex(hex);
  // Comparing with N before the copy keeps a mistyped constant from overrunning or partly filling
  // the array.
  if (v.size() != N) throw std::invalid_argument("wrong hex length");
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

inline Seed seed_of(std::uint8_t n) {
  Seed s{};
  s.fill(n);
  return s;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Returns null when OpenSSL cannot build the key, so callers test the pointer before use.
inline std::unique_ptr<EVP_PKEY, PkeyDeleter> private_key(const Seed& seed) {
  return std::unique_ptr<EVP_PKEY, PkeyDeleter>(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

inline KeyBytes public_key(const Seed& seed) {
  auto k = private_key(seed);
  KeyBytes out{};
  // In and out value: the buffer's capacity going in, the number of bytes written coming out.
  std::size_t len = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &len) != 1 || len != 32) {
    throw std::runtime_error("no public key");
  }
  return out;
}

inline Sig sign(const Seed& seed, std::string_view message) {
  auto k = private_key(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Sig sig{};
  std::size_t len = sig.size();
  // The digest argument stays null because Ed25519 does its own hashing; the message is signed in
  // one call, not in pieces.
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  return sig;
}

inline std::string base64(const void* data, std::size_t size) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Four bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), static_cast<const unsigned char*>(data),
                                static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string base64(std::string_view bytes) { return base64(bytes.data(), bytes.size()); }

}  // namespace corbelwick::test
