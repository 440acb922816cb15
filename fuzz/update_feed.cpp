// The launcher update feed, read against a running version; an offer is always newer than it.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "keys/version.hpp"
#include "shell/update_service.hpp"

using namespace corbelwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view running = "0.2.1";
  auto offer = shell::read_update_feed(fuzz::bytes_of(data, size), running);
  if (offer && *offer) {
    auto offered = parse_version((*offer)->version);
    fuzz::require(offered && *offered > *parse_version(running), "an offered version is newer than the running one");
  }
  return 0;
}
