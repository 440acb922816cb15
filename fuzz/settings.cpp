// The settings file's strict reader. Whatever it reads comes back unchanged through the writer.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "main/settings.hpp"

using namespace corbelwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto settings = launcher::parse_settings(fuzz::bytes_of(data, size))) {
    auto again = launcher::parse_settings(launcher::settings_file_text(*settings));
    fuzz::require(again && *again == *settings, "settings survive their writer");
  }
  return 0;
}
