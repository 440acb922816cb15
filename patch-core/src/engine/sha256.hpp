#pragma once
// Streaming SHA-256 (OpenSSL) for the assembly, which hashes every byte twice: once as part of
// its chunk (against the chunk's id) and once as part of the file (against the manifest).

#include <memory>
#include <string>
#include <string_view>

namespace corbelwick {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);

  // Feeds `bytes` to this digest only when their own SHA-256, as 64 lower-case hex digits,
  // equals `expected`, and says whether it did.
  bool update_if_digest_is(std::string_view bytes, std::string_view expected);

  // The digest of everything fed so far, as 64 lower-case hex digits. Ends the computation:
  // nothing may be fed afterwards.
  std::string hex();

 private:
  struct EvpFree {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, EvpFree> evp_;  // an EVP_MD_CTX
};

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace corbelwick
