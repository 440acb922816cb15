#include "engine/store.hpp"

#include <cerrno>

#include "paths/paths.hpp"
#include "platform/files.hpp"

namespace corbelwick {

Result<std::string> FolderStore::get(std::string_view key) { return get(key, GetOptions{}); }

// The HTTP store's bounds, taken from the file's size before reading: a file swapped for a huge
// one costs no more memory than the object it stands in for.
Result<std::string> FolderStore::get(std::string_view key, const GetOptions& options) {
  auto path = safe_join(root_, key);
  if (!path) return fail(std::move(path.error()));
  // Only regular files are store objects: a pipe or a device could hold the read for ever.
  auto file = platform::File::open_read_regular(*path);
  if (!file) {
    if (file.error().kind == platform::ErrorKind::NotFound) return fail(PatchError::not_found(std::string(key)));
    if (file.error().kind == platform::ErrorKind::NotRegular) {
      return fail(PatchError::io(file.error().with_text(std::string(key) + ": not a regular file")));
    }
    return fail(PatchError::io(std::move(file.error())));
  }
  const std::uint64_t cap = options.max_size.value_or(kStoreMaxObject);
  // A length the caller knows: one byte past it is read, so that a longer file comes back cut
  // for the caller's own length check.
  if (options.known_size && *options.known_size < cap) {
    auto bytes = file->read_up_to(*options.known_size + 1);
    if (!bytes) return fail(PatchError::io(std::move(bytes.error())));
    return std::move(*bytes);
  }
  auto bytes = file->read_at_most(cap);
  if (!bytes && bytes.error().code == EFBIG) {
    return fail(PatchError::untrusted(std::string(key) + " is larger than any store object"));
  }
  if (!bytes) return fail(PatchError::io(std::move(bytes.error())));
  return std::move(*bytes);
}

}  // namespace corbelwick
