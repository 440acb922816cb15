#include "engine/sha256.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define CORBELWICK_SHA_X86 1
#endif

namespace corbelwick {
namespace {

constexpr std::array<std::uint32_t, 8> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

#if CORBELWICK_SHA_X86

#define CORBELWICK_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

bool detect_sha_extensions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// The digest words as the round instruction wants them: ABEF in one register, CDGH in the other.
struct Lanes {
  __m128i abef;
  __m128i cdgh;
};

CORBELWICK_SHA_TARGET inline Lanes load_state(const std::uint32_t* h) {
  const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
  return Lanes{_mm_alignr_epi8(dcba, efgh, 8), _mm_blend_epi16(efgh, dcba, 0xF0)};
}

CORBELWICK_SHA_TARGET inline void store_state(const Lanes& s, std::uint32_t* h) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// Message words i*4 .. i*4+3 of the block at `p` (i < 4), or of the schedule from the four
// groups before them, kept in w[] by i % 4.
CORBELWICK_SHA_TARGET inline __m128i schedule(int i, const unsigned char* p, const __m128i* w) {
  if (i < 4) {
    const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
  }
  __m128i x = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
  x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
  return _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
}

CORBELWICK_SHA_TARGET inline void rounds(int i, __m128i words, Lanes& s) {
  __m128i m = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i)));
  s.cdgh = _mm_sha256rnds2_epu32(s.cdgh, s.abef, m);
  m = _mm_shuffle_epi32(m, 0x0E);
  s.abef = _mm_sha256rnds2_epu32(s.abef, s.cdgh, m);
}

CORBELWICK_SHA_TARGET void compress_one(std::uint32_t* h, const unsigned char* p, std::size_t blocks) {
  Lanes s = load_state(h);
  for (; blocks > 0; --blocks, p += 64) {
    const Lanes saved = s;
    __m128i w[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      w[i & 3] = schedule(i, p, w);
      rounds(i, w[i & 3], s);
    }
    s.abef = _mm_add_epi32(s.abef, saved.abef);
    s.cdgh = _mm_add_epi32(s.cdgh, saved.cdgh);
  }
  store_state(s, h);
}

// Two independent digests, `blocks` blocks each, round by round side by side.
CORBELWICK_SHA_TARGET void compress_two(std::uint32_t* ha, const unsigned char* pa, std::uint32_t* hb,
                                        const unsigned char* pb, std::size_t blocks) {
  Lanes a = load_state(ha);
  Lanes b = load_state(hb);
  for (; blocks > 0; --blocks, pa += 64, pb += 64) {
    const Lanes saved_a = a;
    const Lanes saved_b = b;
    __m128i wa[4];
    __m128i wb[4];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      wa[i & 3] = schedule(i, pa, wa);
      wb[i & 3] = schedule(i, pb, wb);
      rounds(i, wa[i & 3], a);
      rounds(i, wb[i & 3], b);
    }
    a.abef = _mm_add_epi32(a.abef, saved_a.abef);
    a.cdgh = _mm_add_epi32(a.cdgh, saved_a.cdgh);
    b.abef = _mm_add_epi32(b.abef, saved_b.abef);
    b.cdgh = _mm_add_epi32(b.cdgh, saved_b.cdgh);
  }
  store_state(a, ha);
  store_state(b, hb);
}

const bool kHasShaExtensions = detect_sha_extensions();

#else

const bool kHasShaExtensions = false;

// Never called: without the extensions every digest runs on OpenSSL.
void compress_one(std::uint32_t*, const unsigned char*, std::size_t) {}
void compress_two(std::uint32_t*, const unsigned char*, std::uint32_t*, const unsigned char*, std::size_t) {}

#endif

// Pads the last partial block (`len` bytes at `tail`) of a message of `total` bytes and gives
// the digest.
std::string finish(std::array<std::uint32_t, 8> h, std::uint64_t total, const unsigned char* tail,
                   std::size_t len) {
  std::array<unsigned char, 128> last{};
  std::memcpy(last.data(), tail, len);
  last[len] = 0x80;
  const std::size_t blocks = len + 1 + 8 <= 64 ? 1 : 2;
  const std::uint64_t bits = total * 8;
  for (std::size_t i = 0; i < 8; ++i) last[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress_one(h.data(), last.data(), blocks);
  std::array<unsigned char, 32> md{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) md[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  }
  return to_hex(md.data(), md.size());
}

EVP_MD_CTX* ctx_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

bool cpu_has_sha_extensions() { return kHasShaExtensions; }

void Sha256::EvpFree::operator()(void* ctx) const { EVP_MD_CTX_free(ctx_of(ctx)); }

Sha256::Sha256(Engine engine) : h_(kInitial) {
  if (engine == Engine::Best && kHasShaExtensions) return;
  evp_.reset(EVP_MD_CTX_new());
  EVP_DigestInit_ex(ctx_of(evp_.get()), EVP_sha256(), nullptr);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (evp_) {
    EVP_DigestUpdate(ctx_of(evp_.get()), bytes.data(), bytes.size());
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  total_ += n;
  if (used_ > 0) {
    const std::size_t take = std::min(block_.size() - used_, n);
    std::memcpy(block_.data() + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ < block_.size()) return;
    compress_one(h_.data(), block_.data(), 1);
    used_ = 0;
  }
  compress_one(h_.data(), p, n / 64);
  std::memcpy(block_.data(), p + n / 64 * 64, n % 64);
  used_ = n % 64;
}

bool Sha256::update_if_digest_is(std::string_view bytes, std::string_view expected) {
  if (evp_) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    if (to_hex(md, len) != expected) return false;
    EVP_DigestUpdate(ctx_of(evp_.get()), bytes.data(), bytes.size());
    return true;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();

  // The running digest goes on in a copy, kept only when the bytes prove to be the expected
  // ones. Its pending partial block is completed first, so its blocks start a little further
  // into the bytes than those of the bytes' own digest.
  std::array<std::uint32_t, 8> h = h_;
  std::array<unsigned char, 64> block = block_;
  std::size_t used = used_;
  const unsigned char* q = p;
  std::size_t m = n;
  if (used > 0) {
    const std::size_t take = std::min(block.size() - used, m);
    std::memcpy(block.data() + used, q, take);
    used += take;
    q += take;
    m -= take;
    if (used == block.size()) {
      compress_one(h.data(), block.data(), 1);
      used = 0;
    }
  }

  std::array<std::uint32_t, 8> own = kInitial;
  const std::size_t own_blocks = n / 64;
  const std::size_t running_blocks = m / 64;
  const std::size_t both = std::min(own_blocks, running_blocks);
  compress_two(own.data(), p, h.data(), q, both);
  compress_one(own.data(), p + both * 64, own_blocks - both);
  compress_one(h.data(), q + both * 64, running_blocks - both);
  if (finish(own, n, p + own_blocks * 64, n % 64) != expected) return false;

  if (m > 0) {
    // The partial block was completed (or m would be 0), so it starts empty here.
    std::memcpy(block.data(), q + running_blocks * 64, m % 64);
    used = m % 64;
  }
  h_ = h;
  block_ = block;
  used_ = used;
  total_ += n;
  return true;
}

std::string Sha256::hex() {
  if (evp_) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_of(evp_.get()), md, &len);
    return to_hex(md, len);
  }
  return finish(h_, total_, block_.data(), used_);
}

}  // namespace corbelwick
