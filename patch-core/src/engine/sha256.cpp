/*
 * Computes SHA-256 through OpenSSL's EVP interface, whose context sits behind a void pointer that
 * is cast back here. One object serves one digest: any number of updates, then hex once.
 */
#include "sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace corbelwick {
namespace {

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

void Sha256::EvpFree::operator()(void* ctx) const { EVP_MD_CTX_free(ctx_of(ctx)); }

Sha256::Sha256() : evp_(EVP_MD_CTX_new()) {
  if (!evp_ || EVP_DigestInit_ex(ctx_of(evp_.get()), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_of(evp_.get()), bytes.data(), bytes.size()); }

// A second digest tests the bytes first, so a mismatch leaves the running one as it was.
bool Sha256::update_if_digest_is(std::string_view bytes, std::string_view expected) {
  Sha256 own;
  own.update(bytes);
  if (own.hex() != expected) return false;
  update(bytes);
  return true;
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_of(evp_.get()), md, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(len) * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xaf gives 'a', then 'f', and the 32 bytes of a digest give 64 digits.
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex();
}

}  // namespace corbelwick
