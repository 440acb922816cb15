// The display choice reader. Whatever it reads comes back unchanged through its JSON form.

#include <cstddef>
#include <cstdint>

#include "display/choice.hpp"
#include "fuzz_support.hpp"

using namespace corbelwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto choice = launcher::parse_choice(fuzz::bytes_of(data, size))) {
    auto again = launcher::parse_choice(launcher::choice_to_json(*choice).dump());
    fuzz::require(again && *again == *choice, "a display choice survives its JSON form");
  }
  return 0;
}
