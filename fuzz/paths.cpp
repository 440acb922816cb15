// The path gate and the manifest rules. Every path check_rel_path lets through must join below
// the base; validate_manifest runs over the input read as a manifest, and over a manifest whose
// files are the input's lines (any bytes, no JSON escaping in the way).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "format/records.hpp"
#include "fuzz_support.hpp"
#include "paths/paths.hpp"

using namespace corbelwick;

namespace {

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void check_join(std::string_view rel) {
  const std::filesystem::path base = "/base/install";
  const bool accepted = !check_rel_path(rel).has_value();
  auto joined = safe_join(base, rel);
  fuzz::require(accepted == joined.has_value(), "safe_join accepts exactly what check_rel_path accepts");
  if (!joined) return;
  const std::filesystem::path normal = joined->lexically_normal();
  const std::filesystem::path inside = normal.lexically_relative(base);
  fuzz::require(!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".", "a joined path stays below the base");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);

  Manifest lines;
  lines.platform = std::string(kPlatform);
  lines.buildId = "b";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    check_join(line);
    (void)is_chunk_id(line);
    FileEntry file;
    file.path = std::string(line);
    file.sha256 = std::string(kEmptySha256);
    lines.files.push_back(std::move(file));
    start = end + 1;
  }
  lines.launch = {"exe", lines.files.front().path};
  (void)validate_manifest(lines, "b");
  // A launch target given as a folder above the files.
  lines.launch.path = lines.files.back().path.substr(0, lines.files.back().path.rfind('/') + 1);
  (void)launch_target_in_build(lines.files, lines.launch.path);

  if (auto manifest = read_manifest(text)) (void)validate_manifest(*manifest, manifest->buildId);
  return 0;
}
