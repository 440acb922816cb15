#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "format/records.hpp"

namespace corbelwick {

namespace {

// Longest file name or comment accepted in a gzip header.
constexpr std::size_t kMaxHeaderField = 65535;
// No deflate stream expands by more than this factor; bounds the size hint from the trailer.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The output of one gzip member, at most kMaxManifestJson bytes.
struct Gunzipped {
  std::unique_ptr<char, FreeDeleter> data;
  std::size_t size = 0;
  std::string error;  // empty on success
};

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Length of the member header, 0 with `error` set when it is not a valid one.
std::size_t parse_header(const unsigned char* in, std::size_t n, std::string& error) {
  constexpr const char* kBad = "invalid gzip header";
  if (n < 10 || in[0] != 0x1f || in[1] != 0x8b || in[2] != 8 || (in[3] & 0xE0) != 0) {
    error = kBad;
    return 0;
  }
  const unsigned flags = in[3];
  std::size_t pos = 10;
  if ((flags & 0x04) != 0) {  // FEXTRA
    if (n - pos < 2) {
      error = kBad;
      return 0;
    }
    const std::size_t xlen = in[pos] | (static_cast<std::size_t>(in[pos + 1]) << 8);
    pos += 2;
    if (n - pos < xlen) {
      error = kBad;
      return 0;
    }
    pos += xlen;
  }
  for (unsigned flag : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: zero-terminated
    if ((flags & flag) == 0) continue;
    std::size_t len = 0;
    for (;;) {
      if (pos == n) {
        error = kBad;
        return 0;
      }
      if (in[pos++] == 0) break;
      if (len == kMaxHeaderField) {
        error = "gzip header field too long";
        return 0;
      }
      ++len;
    }
  }
  if ((flags & 0x02) != 0) {  // FHCRC: low 16 bits of the header's CRC-32
    if (n - pos < 2) {
      error = kBad;
      return 0;
    }
    const auto crc = crc32(0L, in, static_cast<uInt>(pos));
    const unsigned stored = in[pos] | (static_cast<unsigned>(in[pos + 1]) << 8);
    if ((crc & 0xFFFFu) != stored) {
      error = kBad;
      return 0;
    }
    pos += 2;
  }
  return pos;
}

// The output buffer. A large one is asked for in huge pages where the system offers them: a
// manifest of a few hundred MiB otherwise takes one page fault per 4 KiB as it is written.
char* allocate_output(std::size_t size) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void* p = nullptr;
#ifdef MADV_HUGEPAGE
  if (size >= 4 * kHugePage) {
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    p = std::aligned_alloc(kHugePage, rounded);
    if (p != nullptr) (void)::madvise(p, rounded, MADV_HUGEPAGE);
  }
#endif
  if (p == nullptr) p = std::malloc(std::max<std::size_t>(size, 1));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

Gunzipped gunzip(std::string_view bytes) {
  Gunzipped out;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t header = parse_header(in, n, out.error);
  if (header == 0) return out;

  // Size the buffer from the trailer's length field, bounded by what the input can expand to,
  // so that a valid manifest needs no regrowth and a lying trailer cannot make us reserve much.
  const std::size_t cap = kMaxManifestJson;
  std::uint64_t hint = n >= header + 8 ? le32(in + n - 4) : 0;
  const std::uint64_t bound = static_cast<std::uint64_t>(n) * kMaxDeflateRatio + 1024;
  if (hint > bound) hint = bound;
  std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(hint + 1, 65536), cap));
  out.data.reset(allocate_output(capacity));

  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);

  std::size_t in_pos = header;
  uLong crc = crc32(0L, Z_NULL, 0);
  bool ended = false;
  while (!ended) {
    if (out.size == cap) return out;  // the rest is not read
    if (out.size == capacity) {
      const std::size_t grown = std::min(cap, capacity * 2);
      char* p = static_cast<char*>(std::realloc(out.data.get(), grown));
      if (p == nullptr) throw std::bad_alloc();
      out.data.release();
      out.data.reset(p);
      capacity = grown;
    }
    const std::size_t in_left = n - in_pos;
    zs.next_in = const_cast<Bytef*>(in + in_pos);
    zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    auto* out_start = reinterpret_cast<Bytef*>(out.data.get() + out.size);
    zs.next_out = out_start;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity - out.size, 1u << 30));
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const auto produced = static_cast<std::size_t>(zs.next_out - out_start);
    in_pos = static_cast<std::size_t>(zs.next_in - in);
    crc = crc32(crc, out_start, static_cast<uInt>(produced));
    out.size += produced;
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      out.error = "corrupt deflate stream";
      return out;
    } else if (in_pos == n && zs.avail_out != 0) {  // the input ended inside the stream
      out.error = "corrupt deflate stream";
      return out;
    }
  }
  if (out.size == cap) return out;  // the trailer lies past the part that is read
  if (n - in_pos < 8 || le32(in + in_pos) != static_cast<std::uint32_t>(crc) ||
      le32(in + in_pos + 4) != static_cast<std::uint32_t>(out.size)) {
    out.error = "corrupt gzip stream does not have a matching checksum";
  }
  return out;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view gzip_bytes) {
  Gunzipped raw = gunzip(gzip_bytes);
  if (!raw.error.empty()) return fail(PatchError::malformed("manifest gzip: " + raw.error));
  auto manifest = read_manifest(std::string_view(raw.data.get(), raw.size));
  raw.data.reset();
  if (!manifest) return fail(PatchError::malformed("manifest: " + manifest.error()));
  if (manifest->schema != kManifestSchema) {
    return fail(PatchError::malformed("unknown manifest schema " + manifest->schema));
  }
  return std::move(*manifest);
}

}  // namespace corbelwick
