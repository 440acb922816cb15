#pragma once
// The two builds of the crash test: an installed build and the update to it. Small chunks, so
// that one update has a few hundred moments to be killed at, and every kind of change an
// update makes: files kept, changed at the end or in the middle, rewritten, added in new
// folders, deleted with their folders, exec flag flipped alone, a file that becomes a folder
// and a folder that becomes a file, chunks shared by two new files, a new file whose chunks
// all come out of an installed one, and one file past the assembly's 4 MiB write buffer (the
// chunk size does not divide it, so a kill can leave half a chunk staged).

#include <cstdint>
#include <string>
#include <vector>

#include "publisher.hpp"

namespace corbelwick::crash {

inline constexpr std::uint64_t kChunk = 24000;
inline constexpr int kConfigs = 20;

inline std::string config_name(int i) {
  return "Game/Config/c" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".ini";
}

inline std::vector<test::SourceFile> old_files() {
  using test::compressible_bytes;
  using test::random_bytes;
  std::vector<test::SourceFile> f = {
      {"Game/Binaries/Game.exe", random_bytes(10 * kChunk + 123, 101), true},
      {"Game/Binaries/run.sh", "#!/bin/sh\nexec ./Game.exe \"$@\"\n", true},
      {"Game/Binaries/helper.bin", random_bytes(3000, 102), false},
      {"Game/Binaries/tool.exe", random_bytes(2 * kChunk + 10, 103), true},
      {"Game/Content/big.pak", random_bytes(190 * kChunk + 777, 104)},
      {"Game/Content/text.pak", compressible_bytes(12 * kChunk + 5, 105)},
      {"Game/Content/same.pak", random_bytes(6 * kChunk, 106)},
      {"Game/Old/gone.txt", "dropped by the update"},
      {"Game/Old/sub/gone2.txt", compressible_bytes(900, 107)},
      {"Game/Old/sub/gone3.bin", random_bytes(2 * kChunk, 108)},
      {"Game/Saved", "a file where the update puts a folder"},
      {"Game/Movies/intro/a.bik", random_bytes(5000, 109)},
      {"Game/Movies/intro/b.bik", random_bytes(7000, 110)},
      {"Game/Config/empty.ini", ""},
      {"readme.txt", "Corbelwick test build\n"},
  };
  for (int i = 0; i < kConfigs; ++i) {
    const auto size = static_cast<std::size_t>(1 + (i * 977) % 4000);
    f.push_back({config_name(i), compressible_bytes(size, 200 + static_cast<std::uint64_t>(i)), i % 7 == 3});
  }
  return f;
}

inline std::vector<test::SourceFile> new_files() {
  using test::compressible_bytes;
  using test::random_bytes;
  const std::vector<test::SourceFile> old = old_files();
  auto content_of = [&](const std::string& path) {
    for (const auto& f : old) {
      if (f.path == path) return f.content;
    }
    return std::string();
  };

  std::string exe = content_of("Game/Binaries/Game.exe").substr(0, 7 * kChunk) + random_bytes(3 * kChunk + 500, 301);
  std::string big = content_of("Game/Content/big.pak").substr(0, 190 * kChunk);
  big.replace(60 * kChunk, 10 * kChunk, random_bytes(10 * kChunk, 302));
  big += random_bytes(1500, 303);
  const std::string dup = random_bytes(5 * kChunk, 304);

  std::vector<test::SourceFile> f = {
      {"Game/Binaries/Game.exe", exe, true},
      {"Game/Binaries/run.sh", content_of("Game/Binaries/run.sh"), true},
      {"Game/Binaries/helper.bin", content_of("Game/Binaries/helper.bin"), true},
      {"Game/Binaries/tool.exe", content_of("Game/Binaries/tool.exe"), false},
      {"Game/Content/big.pak", big},
      {"Game/Content/text.pak", compressible_bytes(12 * kChunk + 5, 305)},
      {"Game/Content/same.pak", content_of("Game/Content/same.pak")},
      {"Game/Content/same_copy.pak", content_of("Game/Content/same.pak")},
      {"Game/Content/dup_a.pak", dup},
      {"Game/Content/dup_b.pak", dup},
      {"Game/Saved/settings.ini", compressible_bytes(1200, 306)},
      {"Game/Movies/intro", random_bytes(3 * kChunk, 307)},
      {"Game/Config/empty.ini", ""},
      {"Game/Logs/keep.txt", ""},
      {"readme.txt", content_of("readme.txt")},
  };
  for (int i = 0; i < kConfigs; ++i) {
    const std::string path = config_name(i);
    const bool exec = i % 7 == 3;
    switch (i % 4) {
      case 0: break;  // deleted
      case 1: f.push_back({path, compressible_bytes(1500 + static_cast<std::size_t>(i), 400 + static_cast<std::uint64_t>(i)), exec}); break;
      case 2: f.push_back({path, content_of(path), !exec}); break;
      default: f.push_back({path, content_of(path), exec}); break;
    }
  }
  for (int i = 0; i < 5; ++i) {
    f.push_back({"Game/Plugins/New/p" + std::to_string(i) + ".dat",
                 random_bytes(static_cast<std::size_t>(500 + i * 9000), 500 + static_cast<std::uint64_t>(i))});
  }
  return f;
}

}  // namespace corbelwick::crash
