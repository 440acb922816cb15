#pragma once
// The benchmarks' one argument of their own, --files=N; the rest stays for the benchmark library.

#include <charconv>
#include <cstdio>
#include <cstring>

namespace corbelwick::bench {

// Takes --files=N out of argv into `files`. False (with a message) when N is not a positive number.
template <class N>
bool take_files_arg(int& argc, char** argv, N& files) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--files=", 8) == 0) {
      const char* v = argv[i] + 8;
      const auto [end, ec] = std::from_chars(v, v + std::strlen(v), files);
      if (ec != std::errc{} || *end != '\0' || files <= 0) {
        std::fprintf(stderr, "--files needs a positive number\n");
        return false;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return true;
}

}  // namespace corbelwick::bench
