// parse_manifest over the bytes as a store sends them (gzip framing, inflate limits), and over
// the same bytes gzipped here so that the reader behind the inflate is reached as well.

#include <cstddef>
#include <cstdint>

#include "format/records.hpp"
#include "fuzz_support.hpp"
#include "publisher.hpp"

using namespace corbelwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  (void)parse_manifest(bytes);
  (void)parse_manifest(test::gzip_compress(bytes, 1));
  return 0;
}
