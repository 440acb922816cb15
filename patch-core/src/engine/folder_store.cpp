#include "engine/store.hpp"

#include <array>

#include "paths/paths.hpp"
#include "platform/files.hpp"

namespace corbelwick {

namespace {

Result<std::string> read_whole_file(const std::filesystem::path& path, std::string_view key) {
  // Only regular files are store objects: a pipe or a device could hold the read for ever.
  auto file = platform::File::open_read_regular(path);
  if (!file) {
    if (file.error().kind == platform::ErrorKind::NotFound) return fail(PatchError::not_found(std::string(key)));
    return fail(PatchError::io(std::move(file.error())));
  }
  std::string out;
  if (auto meta = file->metadata(); meta && meta->is_file && meta->len > 0) out.reserve(meta->len);
  std::array<char, 65536> buf{};
  while (true) {
    auto got = file->read(buf);
    if (!got) return fail(PatchError::io(std::move(got.error())));
    if (*got == 0) break;
    out.append(buf.data(), *got);
  }
  return out;
}

}  // namespace

Result<std::string> FolderStore::get(std::string_view key) {
  auto path = safe_join(root_, key);
  if (!path) return fail(std::move(path.error()));
  return read_whole_file(*path, key);
}

}  // namespace corbelwick
