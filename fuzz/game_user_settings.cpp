// The reader of the display keys of the game's own GameUserSettings.ini.

#include <cstddef>
#include <cstdint>

#include "display/game_user_settings.hpp"
#include "fuzz_support.hpp"

using namespace corbelwick;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)launcher::parse_game_user_settings(fuzz::bytes_of(data, size));
  return 0;
}
