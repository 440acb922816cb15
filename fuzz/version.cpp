// The version parser and its order. The input is two versions split at the first newline; a
// parsed version prints back as written, and the order agrees with itself and with ==.

#include <compare>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "keys/version.hpp"

using namespace corbelwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  const std::size_t cut = text.find('\n');
  const std::string_view first = text.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);

  auto a = parse_version(first);
  auto b = parse_version(second);
  (void)parse_launcher_version(first);
  (void)parse_min_launcher(second);
  if (a) fuzz::require(to_string(*a) == first, "a version prints as written");
  if (a && b) {
    const auto ab = *a <=> *b;
    const auto ba = *b <=> *a;
    fuzz::require(ab == 0 ? ba == 0 : (ab < 0 ? ba > 0 : ba < 0), "the order is antisymmetric");
    fuzz::require((ab == 0) == (*a == *b), "equal in order exactly when equal");
  }
  return 0;
}
