#pragma once
// Readable test failures for the display records.

#include <ostream>

#include "display/choice.hpp"

namespace corbelwick::launcher {

inline void PrintTo(const Size& size, std::ostream* os) { *os << size.width << "x" << size.height; }

inline void PrintTo(const Choice& choice, std::ostream* os) { *os << choice_to_json(choice).dump(); }

}  // namespace corbelwick::launcher
