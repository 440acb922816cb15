#pragma once
// Streaming SHA-256 for the assembly, which hashes every byte twice: once as part of its chunk
// (against the chunk's id) and once as part of the file (against the manifest). On CPUs with
// the SHA extensions the two computations run interleaved in one pass over the bytes; each
// alone waits on the latency of the round instruction, so together they take little more time
// than one. Elsewhere OpenSSL does both, one after the other.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corbelwick {

class Sha256 {
 public:
  enum class Engine {
    Best,     // the SHA extensions when the CPU has them, else OpenSSL
    OpenSsl,  // OpenSSL only
  };

  explicit Sha256(Engine engine = Engine::Best);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::string_view bytes);

  // Feeds `bytes` to this digest only when their own SHA-256, as 64 lower-case hex digits,
  // equals `expected`, and says whether it did: sha256_hex(bytes) == expected, then update(bytes),
  // in one pass over the bytes where the CPU allows.
  bool update_if_digest_is(std::string_view bytes, std::string_view expected);

  // The digest of everything fed so far, as 64 lower-case hex digits. Ends the computation:
  // nothing may be fed afterwards.
  std::string hex();

  // Whether this digest runs on the SHA extensions.
  [[nodiscard]] bool uses_sha_extensions() const { return evp_ == nullptr; }

 private:
  struct EvpFree {
    void operator()(void* ctx) const;
  };

  // The running state when the SHA extensions do the work: digest words, bytes counted, partial block.
  std::array<std::uint32_t, 8> h_{};
  std::uint64_t total_ = 0;
  std::array<unsigned char, 64> block_{};
  std::size_t used_ = 0;
  // OpenSSL's context otherwise (an EVP_MD_CTX).
  std::unique_ptr<void, EvpFree> evp_;
};

// Whether this CPU has the SHA extensions that Sha256::Engine::Best uses.
bool cpu_has_sha_extensions();

}  // namespace corbelwick
