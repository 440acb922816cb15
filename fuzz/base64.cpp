// Strict Base64: whatever it accepts is the canonical encoding of what it returns.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "keys/keys.hpp"
#include "publisher.hpp"

using namespace corbelwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  if (auto decoded = decode_base64_strict(text)) {
    fuzz::require(test::base64_encode(*decoded) == text, "accepted Base64 is canonical");
  }
  // Every encoding comes back.
  auto back = decode_base64_strict(test::base64_encode(text));
  fuzz::require(back && *back == text, "encoded bytes decode to themselves");
  return 0;
}
