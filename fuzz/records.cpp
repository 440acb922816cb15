// The strict record reader over every record the launcher reads from the store or from its
// install state folder. The state records must come back unchanged through their writers.

#include <cstddef>
#include <cstdint>

#include "format/records.hpp"
#include "fuzz_support.hpp"

using namespace corbelwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);

  (void)read_envelope(text);
  (void)read_pointer(text);
  (void)read_manifest(text);
  (void)read_key_file(text);

  if (auto installed = read_installed(text)) {
    auto again = read_installed(serialize_installed(*installed));
    fuzz::require(again && *again == *installed, "installed.json survives its writer");
  }
  if (auto journal = read_journal(text)) {
    auto again = read_journal(serialize_journal(*journal));
    fuzz::require(again && *again == *journal, "journal.json survives its writer");
  }
  return 0;
}
