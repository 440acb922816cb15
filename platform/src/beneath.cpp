/*
 * Works on files and folders named by a relative path below an already open folder, without
 * passing through a symbolic link or leaving that folder. The path must consist of plain parts;
 * open_below then opens the folder above the last part, through openat2 where the kernel has it
 * and part by part otherwise, and the final call acts on the last name from that descriptor.
 * Swapping a folder above for a link therefore cannot redirect a step that already holds its
 * parent open. Several changing operations ask for an injected fault first, so a test can make
 * them fail before the disk is touched. EntryProbe keeps parent folders open between questions, so
 * its answers rest on folders as they were first found.
 */
#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "file_faults.hpp"
#include "open_regular.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

// Relaxed order is enough here: the flag stands alone and no other data is published through it.
std::atomic<bool> g_force_walk{false};

std::unexpected<SysError> fail_with(int err) { return std::unexpected(from_errno(err)); }
// Call it straight after the failing call, since any later system call may overwrite errno. In a
// return statement the error is built before the locals are destroyed, so closing their
// descriptors cannot change it.
std::unexpected<SysError> fail_errno() { return fail_with(errno); }

// Expects the result of a lookup that did not follow links, or the link flag could not be set. The
// mask 07777 keeps the nine permission bits plus set-user-id, set-group-id and sticky, and drops
// the file type.
Metadata from_lstat(const struct stat& st) {
  return Metadata{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                  S_ISLNK(st.st_mode), static_cast<unsigned>(st.st_mode & 07777)};
}

// Whether the kernel resolves paths below a folder itself. Asked once; a kernel older than 5.6
// answers ENOSYS, and some container sandboxes refuse unknown calls with EPERM.
bool kernel_resolves_beneath() {
  // Read before the remembered answer, so the walk can be switched on and off even after the
  // kernel has been asked.
  if (g_force_walk.load(std::memory_order_relaxed)) return false;
  static const bool available = [] {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    // Only these four errors count as the call or its arguments being refused. Any other failure,
    // such as no free descriptor, still shows that the kernel knows the call, and must not fix the
    // slower walk for the rest of the process.
    return errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG;
  }();
  return available;
}

// A relative path of plain parts: anything else could name a place outside the folder.
bool plain_relative(std::string_view rel) {
  if (rel.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // An empty part covers a leading, trailing or doubled slash: "/a" gives "" and "a", "a/" gives
    // "a" and "", so both are refused. A NUL is refused because the C calls would stop there and
    // act on a shorter name than the one checked.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

using detail::open_at;

// Opens `rel` below `dirfd` with `flags`, passing through no link, the last part included.
SysResult<OwnedFd> open_below(int dirfd, std::string_view rel, int flags) {
  if (!plain_relative(rel)) return fail_with(EINVAL);
  const std::string path(rel);
  if (kernel_resolves_beneath()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return OwnedFd(static_cast<int>(fd));
      // EAGAIN: a rename elsewhere raced the lookup; it is safe to ask again.
      if (errno != EINTR && errno != EAGAIN) return fail_errno();
    }
  }
  // One part at a time, each opened without following a link.
  OwnedFd current;
  int at = dirfd;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string part = path.substr(start, last ? std::string::npos : slash - start);
    // The parts in between are opened with O_PATH, which needs no read permission on them.
    // O_DIRECTORY matters beside O_NOFOLLOW: O_PATH and O_NOFOLLOW alone would open a link itself
    // instead of failing on it.
    const int fd = open_at(at, part.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW);
    if (fd < 0) return fail_errno();
    // The parent's descriptor is replaced only now that the child is open, because `at` referred
    // to it during the open.
    current = OwnedFd(fd);
    at = fd;
    if (last) return current;
    start = slash + 1;
  }
}

// The folder that holds the last part of `rel`, and that part's name.
struct Parent {
  // Empty when the path has a single part; `fd` is then the caller's root, which must stay open as
  // long as this is used. Otherwise `fd` is the number held here.
  OwnedFd owned;
  int fd = -1;
  std::string name;
};

// Splits without looking at the last part, which may be missing. "a/b/c" opens "a/b" and names
// "c"; "c" alone opens nothing and uses the root itself.
SysResult<Parent> parent_of(int root, std::string_view rel) {
  if (!plain_relative(rel)) return fail_with(EINVAL);
  Parent out;
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    out.fd = root;
    out.name = std::string(rel);
    return out;
  }
  auto dir = open_below(root, rel.substr(0, slash), O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(std::move(dir.error()));
  out.owned = std::move(*dir);
  out.fd = out.owned.get();
  out.name = std::string(rel.substr(slash + 1));
  return out;
}

// A symbolic link counts as special too, as the mode must come from a lookup that does not follow
// it.
bool is_special(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// Empties the open folder `dirfd` (taken over), never following a link.
SysStatus clear_folder(OwnedFd dirfd) {
  DIR* dir = ::fdopendir(dirfd.get());
  if (dir == nullptr) return fail_errno();
  // From here the DIR owns the descriptor and closedir closes it. Releasing it before fdopendir
  // succeeded would leak it on failure.
  dirfd.release();
  // The names are gathered before anything is deleted, since deleting during the read could affect
  // which entries readdir still returns.
  std::vector<std::pair<std::string, bool>> entries;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), false);
  }
  // readdir returns null both at the end and on an error; only errno, cleared before the loop,
  // tells them apart. It is saved before another call can change it.
  const int read_err = errno;
  const int fd = ::dirfd(dir);
  SysStatus result;
  if (read_err != 0) result = fail_with(read_err);
  for (auto& [name, _] : entries) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && result) result = fail_errno();
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      const int sub = open_at(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub < 0) {
        if (result) result = fail_errno();
        continue;
      }
      if (auto r = clear_folder(OwnedFd(sub)); !r && result) result = r;
      // When the subfolder could not be emptied this fails as well, but `result` already holds the
      // real cause and is not overwritten.
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && result) result = fail_errno();
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && result) {
      result = fail_errno();
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

// Links in `path` itself are followed; the no-link rule starts below the opened folder. O_PATH
// gives a handle good for lookups only, so listing and flushing open the folder anew.
SysResult<Dir> Dir::open(const fs::path& path) {
  const int fd = open_at(AT_FDCWD, path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return fail_errno();
  return Dir(OwnedFd(fd), path);
}

// Builds a path for fault injection and for the Dir it is stored in; the lookups here go by
// descriptor. It may run before `rel` is checked, and adding part by part keeps the base even
// then: "/etc" below "base" gives "base/etc", where appending it whole would give "/etc".
fs::path Dir::path_of(std::string_view rel) const {
  fs::path out = path_;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    out /= std::string(rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

SysResult<Dir> Dir::open_dir(std::string_view rel) const {
  auto fd = open_below(fd_.get(), rel, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return Dir(std::move(*fd), path_of(rel));
}

// Opens or makes one part after another, each from its parent's descriptor. Folders made before a
// later part fails are left in place.
SysResult<Dir> Dir::create_dirs(std::string_view rel) const {
  if (!plain_relative(rel)) return fail_with(EINVAL);
  const std::string path(rel);
  OwnedFd current;
  int at = fd_.get();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    int fd = -1;
    // A missing folder normally takes two rounds: the first open fails and mkdirat makes it, the
    // second opens it. The third leaves room for another thread making or removing the entry in
    // between; the bound keeps such a race from looping forever.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
      fd = open_at(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
      if (fd >= 0) break;
      // Saved because fstatat may overwrite errno, and the choice below depends on why the open
      // failed.
      const int open_err = errno;
      struct stat st {};
      if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A regular file in the way is kept and reported, unlike a link or special entry, which is
        // replaced by a folder.
        if (S_ISREG(st.st_mode)) return fail_with(ENOTDIR);
        if (S_ISDIR(st.st_mode)) {
          // Another thread made the folder since the open above missed it: open it again.
          if (open_err == ENOENT) continue;
          return fail_with(open_err);
        }
        // A link or a special entry where a folder belongs: the entry goes, never its target.
        if (::unlinkat(at, part.c_str(), 0) != 0 && errno != ENOENT) return fail_errno();
      } else if (errno != ENOENT) {
        return fail_errno();
      }
      // EEXIST means another thread was first; the next round opens whatever is there and checks
      // it again.
      if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) return fail_errno();
    }
    if (fd < 0) return fail_errno();
    current = OwnedFd(fd);
    at = fd;
    if (slash == std::string::npos) return Dir(std::move(current), path_of(rel));
    start = slash + 1;
  }
}

// A link as the last part is described itself, not its target; a link in an earlier part is an
// error.
SysResult<Metadata> Dir::metadata(std::string_view rel) const {
  auto parent = parent_of(fd_.get(), rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  struct stat st {};
  if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return from_lstat(st);
}

SysResult<File> Dir::open_file(std::string_view rel, int flags, unsigned mode) const {
  auto parent = parent_of(fd_.get(), rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto fd = detail::open_regular(parent->fd, parent->name.c_str(), flags, static_cast<mode_t>(mode), false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(fd->release());
}

SysResult<File> Dir::open_read(std::string_view rel) const { return open_file(rel, O_RDONLY, 0); }

SysResult<File> Dir::open_write(std::string_view rel) const { return open_file(rel, O_WRONLY, 0); }

// Leaves the bytes of an existing file in place; create differs by O_TRUNC, which empties it.
SysResult<File> Dir::open_or_create(std::string_view rel, unsigned mode) const {
  if (auto e = detail::injected_fault(testing::FileOp::Create, path_of(rel), nullptr)) {
    return std::unexpected(std::move(*e));
  }
  return open_file(rel, O_WRONLY | O_CREAT, mode);
}

SysResult<File> Dir::create(std::string_view rel, unsigned mode) const {
  if (auto e = detail::injected_fault(testing::FileOp::Create, path_of(rel), nullptr)) {
    return std::unexpected(std::move(*e));
  }
  return open_file(rel, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

SysResult<File> Dir::create_new(std::string_view rel, unsigned mode) const {
  if (auto e = detail::injected_fault(testing::FileOp::Create, path_of(rel), nullptr)) {
    return std::unexpected(std::move(*e));
  }
  auto parent = parent_of(fd_.get(), rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // O_EXCL fails on any entry at the name, a dangling link included, so nothing already
  // there is ever written through.
  const int fd = open_at(parent->fd, parent->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                         static_cast<mode_t>(mode));
  if (fd < 0) return fail_errno();
  return File(fd);
}

// An existing file at `to` is replaced in one step. A link at either name is itself moved or
// replaced, never its target.
SysStatus Dir::rename(std::string_view from, std::string_view to) const {
  const fs::path from_path = path_of(from);
  const fs::path to_path = path_of(to);
  if (auto e = detail::injected_fault(testing::FileOp::Move, from_path, &to_path)) return std::unexpected(*e);
  auto src = parent_of(fd_.get(), from);
  if (!src) return std::unexpected(std::move(src.error()));
  auto dst = parent_of(fd_.get(), to);
  if (!dst) return std::unexpected(std::move(dst.error()));
  if (::renameat(src->fd, src->name.c_str(), dst->fd, dst->name.c_str()) != 0) return fail_errno();
  return {};
}

// A missing file is an error here, unlike in remove_tree. A link is removed itself, and a folder
// is refused.
SysStatus Dir::remove_file(std::string_view rel) const {
  if (auto e = detail::injected_fault(testing::FileOp::Delete, path_of(rel), nullptr)) {
    return std::unexpected(std::move(*e));
  }
  auto parent = parent_of(fd_.get(), rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (::unlinkat(parent->fd, parent->name.c_str(), 0) != 0) return fail_errno();
  return {};
}

SysStatus Dir::remove_dir(std::string_view rel) const {
  if (auto e = detail::injected_fault(testing::FileOp::RemoveDirectory, path_of(rel), nullptr)) {
    return std::unexpected(std::move(*e));
  }
  auto parent = parent_of(fd_.get(), rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (::unlinkat(parent->fd, parent->name.c_str(), AT_REMOVEDIR) != 0) return fail_errno();
  return {};
}

SysStatus Dir::remove_tree(std::string_view rel) const {
  if (auto e = detail::injected_fault(testing::FileOp::RemoveTree, path_of(rel), nullptr)) {
    return std::unexpected(std::move(*e));
  }
  auto parent = parent_of(fd_.get(), rel);
  if (!parent) {
    // A missing parent means there is nothing to remove, which counts as success. Other failures,
    // such as a link on the way, are still reported.
    if (parent.error().code == ENOENT) return {};
    return std::unexpected(std::move(parent.error()));
  }
  const char* name = parent->name.c_str();
  struct stat st {};
  if (::fstatat(parent->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fail_errno();
  }
  // A file or a link goes by name alone, so a link to a folder never leads to that folder being
  // emptied.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent->fd, name, 0) != 0 && errno != ENOENT) return fail_errno();
    return {};
  }
  // Opened for reading because its entries must be listed. O_NOFOLLOW makes this fail if a link
  // took the folder's place after the check above.
  const int fd = open_at(parent->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return fail_errno();
  if (auto r = clear_folder(OwnedFd(fd)); !r) return r;
  if (::unlinkat(parent->fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_errno();
  return {};
}

// True only when an entry was removed; a missing entry, a regular file and a folder give false. A
// missing parent folder is an error, not false.
SysResult<bool> Dir::remove_if_special(std::string_view rel) const {
  auto parent = parent_of(fd_.get(), rel);
  if (!parent) return std::unexpected(std::move(parent.error()));
  struct stat st {};
  if (::fstatat(parent->fd, parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail_errno();
  }
  if (!is_special(st)) return false;
  if (::unlinkat(parent->fd, parent->name.c_str(), 0) != 0) return fail_errno();
  return true;
}

namespace {
// An empty `rel` means the root folder itself. It is reopened as "." because the held handle may
// be O_PATH, which can be neither read nor synced, and open_below refuses an empty path.
SysResult<OwnedFd> open_listable(int root, std::string_view rel) {
  if (rel.empty()) {
    const int fd = open_at(root, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail_errno();
    return OwnedFd(fd);
  }
  return open_below(root, rel, O_RDONLY | O_DIRECTORY);
}
}  // namespace

// The names come in the order the system gives them, unsorted. A read error discards the names so
// far, so a caller never takes a partial list for a whole one.
SysResult<std::vector<std::string>> Dir::list(std::string_view rel) const {
  auto fd = open_listable(fd_.get(), rel);
  if (!fd) return std::unexpected(std::move(fd.error()));
  DIR* dir = ::fdopendir(fd->get());
  if (dir == nullptr) return fail_errno();
  fd->release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail_with(err);
  return names;
}

// Syncs the folder's own entries, so that names created, renamed or removed in it reach the disk;
// the contents of its files need their own flush.
SysStatus Dir::flush(std::string_view rel) const {
  auto fd = open_listable(fd_.get(), rel);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (::fsync(fd->get()) != 0) return fail_errno();
  return {};
}

SysResult<std::string> read_file(const Dir& dir, std::string_view rel) {
  auto file = dir.open_read(rel);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_to_end();
}

// Failures are remembered like open folders: one found missing stays missing here until the cache
// is cleared, even if it is created meanwhile. The returned reference holds only until the next
// call, which may clear the cache.
const EntryProbe::Folder& EntryProbe::folder(std::string_view rel) {
  if (last_ != nullptr && rel == last_name_) return *last_;
  auto it = folders_.find(std::string(rel));
  if (it == folders_.end()) {
    // Drops the whole cache at the limit, which bounds how many descriptors it holds open.
    if (folders_.size() >= kOpenFolders) folders_.clear();
    Folder f;
    auto fd = open_below(dir_.fd(), rel, O_PATH | O_DIRECTORY);
    if (!fd && (fd.error().code == EMFILE || fd.error().code == ENFILE)) {
      // Our own open folders may be what filled the table: drop them and ask once more.
      folders_.clear();
      fd = open_below(dir_.fd(), rel, O_PATH | O_DIRECTORY);
    }
    if (fd) {
      f.fd = std::move(*fd);
    } else {
      // The fallback keeps the stored error nonzero, because the caller takes 0 to mean that the
      // folder is open.
      f.err = fd.error().code.value_or(EIO);
    }
    it = folders_.emplace(std::string(rel), std::move(f)).first;
  }
  last_name_.assign(rel);
  // Must be set on each pass through here, since a clear above has destroyed the entry it pointed
  // to.
  last_ = &it->second;
  return *last_;
}

// For "a/b/c" and then "a/b/d" the folder "a/b" is opened once, while each entry is looked up
// afresh. The call changes the cache and the name buffer, so one probe must not be used by two
// threads at once.
SysResult<Metadata> EntryProbe::operator()(std::string_view rel) {
  if (!plain_relative(rel)) return fail_with(EINVAL);
  const std::size_t slash = rel.rfind('/');
  int at = dir_.fd();
  const char* name = nullptr;
  if (slash != std::string_view::npos) {
    const Folder& f = folder(rel.substr(0, slash));
    if (f.err != 0) return fail_with(f.err);
    at = f.fd.get();
    name_.assign(rel.substr(slash + 1));
  } else {
    name_.assign(rel);
  }
  name = name_.c_str();
  struct stat st {};
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno();
  return from_lstat(st);
}

namespace testing {
void force_beneath_walk(bool on) { g_force_walk.store(on, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace corbelwick::platform
