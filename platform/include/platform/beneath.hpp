#pragma once
// An open folder below which paths are resolved without ever passing through a symbolic link:
// what a folder holds may have been replaced by a link to somewhere else, and nothing outside
// the folder may be read, written or removed through it. The folder itself is opened once,
// following links (the player may have chosen a link as the install folder); every path below
// it is relative ("/" between its parts, no empty, "." or ".." part) and resolved from that
// open folder. A link met on the way is an error; a link as the last part is never followed:
// metadata describes the link, opening it fails, and removing or renaming acts on the link
// itself, never on its target.

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.hpp"

namespace corbelwick::platform {

class Dir {
 public:
  // Opens `path`, following links in it.
  static SysResult<Dir> open(const std::filesystem::path& path);

  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;

  // The path the folder was opened with: for messages and for callers that need a path.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // path() joined with `rel`, for messages.
  [[nodiscard]] std::filesystem::path path_of(std::string_view rel) const;

  // The folder `rel` below this one.
  SysResult<Dir> open_dir(std::string_view rel) const;
  // Creates the folder `rel` and every missing folder above it, then opens it. A link or an
  // entry that is neither file nor folder standing where a folder must be is removed first
  // (the entry itself); a regular file in the way is an error.
  SysResult<Dir> create_dirs(std::string_view rel) const;

  // The entry's own metadata (a link is described, not followed).
  SysResult<Metadata> metadata(std::string_view rel) const;

  // Regular files only: a link, a folder or any other entry is refused.
  SysResult<File> open_read(std::string_view rel) const;
  // An existing regular file, for writing, not truncated.
  SysResult<File> open_write(std::string_view rel) const;
  // For writing, created with `mode` (less the umask) when missing, not truncated.
  SysResult<File> open_or_create(std::string_view rel, unsigned mode = 0666) const;
  // For writing, created when missing, truncated when present.
  SysResult<File> create(std::string_view rel, unsigned mode = 0666) const;
  // For writing, created new: any entry already at `rel` (a link too, even a dangling one)
  // fails with AlreadyExists and is left as it was.
  SysResult<File> create_new(std::string_view rel, unsigned mode = 0666) const;

  // Moves `from` over `to`, both below this folder, replacing whatever entry `to` names
  // (a link there is replaced, its target untouched).
  SysStatus rename(std::string_view from, std::string_view to) const;
  // Deletes a file or a link (the link itself); a folder is refused.
  SysStatus remove_file(std::string_view rel) const;
  // Removes an empty folder.
  SysStatus remove_dir(std::string_view rel) const;
  // Removes `rel` with everything below it, never following a link; missing is success.
  SysStatus remove_tree(std::string_view rel) const;
  // Removes the entry at `rel` when it is a link or anything but a regular file or a folder,
  // so that a file can take its place. True when something was removed; missing is false.
  SysResult<bool> remove_if_special(std::string_view rel) const;

  // Names of the entries of the folder `rel` ("" for this one), "." and ".." left out.
  SysResult<std::vector<std::string>> list(std::string_view rel = {}) const;
  // Flushes the names of the folder `rel` ("" for this one) to the disk.
  SysStatus flush(std::string_view rel = {}) const;

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  SysResult<File> open_file(std::string_view rel, int flags, unsigned mode) const;
  Dir(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  OwnedFd fd_;
  std::filesystem::path path_;
};

// The whole content of the regular file `rel` below `dir`.
SysResult<std::string> read_file(const Dir& dir, std::string_view rel);

// Metadata of many entries below one Dir, keeping the folders it walked open: the files of
// one folder cost one call each once their folder is open. At most kOpenFolders stay open.
class EntryProbe {
 public:
  static constexpr std::size_t kOpenFolders = 256;

  explicit EntryProbe(const Dir& dir) : dir_(dir) {}
  SysResult<Metadata> operator()(std::string_view rel);

 private:
  struct Folder {
    OwnedFd fd;
    int err = 0;  // why the folder could not be walked, 0 when it could
  };
  const Folder& folder(std::string_view rel);

  const Dir& dir_;
  std::unordered_map<std::string, Folder> folders_;
  std::string last_name_;
  const Folder* last_ = nullptr;
  std::string name_;  // the last part of the path asked about, as a C string
};

namespace testing {
// Resolves every path by the walk a kernel without openat2 needs, so tests run both ways.
void force_beneath_walk(bool on);
}  // namespace testing

}  // namespace corbelwick::platform
