#pragma once
// Files and folders, shaped after the calls the engine was designed around (replace-move,
// delete, remove an empty folder, flush, set end of file) so that another platform's version
// can take this one's place without touching the callers. Every failure is a SysError.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sys_error.hpp"

namespace corbelwick::platform {

class Dir;

template <class T>
using SysResult = std::expected<T, SysError>;
using SysStatus = std::expected<void, SysError>;

// Moves `from` to `to`, replacing a file already at `to`. The folder is not flushed here:
// callers flush once per folder the names whose survival of a power cut matters.
SysStatus move_file_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes one file (a read-only one too). A folder is refused.
SysStatus delete_file(const std::filesystem::path& path);

// Removes a folder only when it is empty.
SysStatus remove_directory(const std::filesystem::path& path);

// Removes a folder with everything in it; a missing folder is success.
SysStatus remove_tree(const std::filesystem::path& path);

// Creates the folder and every missing folder above it; an existing folder is success.
SysStatus create_directories(const std::filesystem::path& path);

// Flushes a folder's entries (names created, renamed or deleted in it) to the disk.
SysStatus flush_directory(const std::filesystem::path& path);

struct Metadata {
  bool is_file = false;  // a regular file
  bool is_dir = false;
  std::uint64_t len = 0;
  bool is_link = false;  // only where the link itself is described (Dir::metadata)
  unsigned permissions = 0;  // the permission bits (07777)
};

// The entry's metadata, following links.
SysResult<Metadata> metadata(const std::filesystem::path& path);

// The whole content of a file.
SysResult<std::string> read_file(const std::filesystem::path& path);

// The whole content of a small file that anyone with access to its folder may have swapped (a
// settings file): only a regular file is read, links followed, opened as open_read_regular does
// (a pipe or device is refused before a byte is read), and read as File::read_at_most does.
SysResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max);

// A descriptor owned by one object at a time; closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd();

  [[nodiscard]] int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// An open folder, for asking about many entries below it without walking the folder's own
// path again for each one. Closes itself when dropped.
class Folder {
 public:
  static SysResult<Folder> open(const std::filesystem::path& path);

  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;

  // The metadata of `rel` (relative, not empty, "/" between its parts), following links: the
  // answer metadata() gives for the folder's path joined with `rel`.
  SysResult<Metadata> metadata(std::string_view rel) const;

 private:
  explicit Folder(int fd) : fd_(fd) {}
  OwnedFd fd_;
};

// An open file; closes itself when dropped (use close() to see a late write error).
class File {
 public:
  // Creates the file for writing, truncating one that exists.
  static SysResult<File> create(const std::filesystem::path& path);
  static SysResult<File> open_read(const std::filesystem::path& path);
  // A regular file only, following links. Anything else is refused before a byte is read, with
  // the kind NotRegular: a folder with EISDIR, a pipe, device or socket with EINVAL. The open
  // itself never waits (a pipe without a writer would hold it for ever).
  static SysResult<File> open_read_regular(const std::filesystem::path& path);
  // Opens an existing file for writing without truncating it.
  static SysResult<File> open_write(const std::filesystem::path& path);

  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  SysStatus write_all(std::string_view bytes);
  // Reads up to out.size() bytes; 0 means the end of the file.
  SysResult<std::size_t> read(std::span<char> out);
  // Everything from the position to the end.
  SysResult<std::string> read_to_end();
  // From the position to the end, but no more than `limit` bytes: a longer file comes back cut
  // to `limit` bytes. The buffer is sized from the file's length and never grows past `limit`,
  // also when the file grows while it is read.
  SysResult<std::string> read_up_to(std::uint64_t limit);
  // From the position to the end when that is at most `max` bytes; a longer file is refused
  // with EFBIG, from its length before any byte is read, or once it has grown past `max` while
  // read. The buffer never holds more than `max` + 1 bytes.
  SysResult<std::string> read_at_most(std::uint64_t max);
  SysStatus flush();
  SysStatus set_end_of_file(std::uint64_t len);
  // Reads up to out.size() bytes at `offset`, leaving the position alone; 0 means the end.
  SysResult<std::size_t> read_at(std::span<char> out, std::uint64_t offset);
  // Moves the position for the next read or write.
  SysStatus seek(std::uint64_t offset);
  // Tells the system the file will be read once from start to end.
  void advise_sequential();
  // Gives the file the execute permission wherever it may be read, or takes it away from all.
  // The program's one way to set execute bits.
  SysStatus set_executable(bool on);
  // Sets the read and write bits (0666) exactly, whatever the umask. The execute bits stay as
  // they are, for set_executable alone to change; the special bits are cleared.
  SysStatus set_read_write(unsigned mode);
  SysResult<Metadata> metadata() const;
  SysStatus close();

 private:
  friend class Dir;
  friend class Ring;
  explicit File(int fd) : fd_(fd) {}
  OwnedFd fd_;
};

namespace testing {

enum class FileOp { Move, Delete, RemoveDirectory, RemoveTree, Create };

// Consulted before each of the operations above; an error it returns is that operation's
// result, and the operation is not done. Off by default; with no injector set the cost is one
// atomic load. Callable from several threads at once.
using FaultInjector =
    std::function<std::optional<SysError>(FileOp op, const std::filesystem::path& path,
                                          const std::filesystem::path* target)>;

void set_fault_injector(FaultInjector injector);
void clear_fault_injector();

}  // namespace testing

}  // namespace corbelwick::platform
