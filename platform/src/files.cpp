/*
 * Wraps the POSIX file calls so that failures come back as SysError values rather than exceptions.
 * Operations by path make one system call, or hand the work to std::filesystem, while File and
 * Folder hold an open descriptor through OwnedFd, which closes it. The whole-file readers open a
 * File and go through read_up_to, the loop that sizes the buffer and finds the end. Creating,
 * moving and deleting first ask the process-wide test injector, and an error it picks is returned
 * before the disk is touched.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "file_faults.hpp"
#include "open_regular.hpp"
#include "test_hook.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

detail::TestHook<testing::FaultInjector> g_injector;

std::optional<SysError> injected(testing::FileOp op, const fs::path& path, const fs::path* target = nullptr) {
  return detail::injected_fault(op, path, target);
}

// Reads errno, so it must come straight after the failed call: anything run in between, even a
// close, may overwrite the value.
std::unexpected<SysError> fail_errno() { return std::unexpected(last_error()); }
std::unexpected<SysError> fail_code(const std::error_code& ec) { return std::unexpected(from_errno(ec.value())); }

// The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits: a
// mode of 0100644 gives 0644.
Metadata from_stat(const struct stat& st) {
  return Metadata{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_size),
                  S_ISLNK(st.st_mode), static_cast<unsigned>(st.st_mode & 07777)};
}

// The text comes from the nearest errno, but the kind is overwritten, so callers can test for one
// kind whether they met a folder, a pipe or a device.
std::unexpected<SysError> not_regular(mode_t mode) {
  SysError error = from_errno(S_ISDIR(mode) ? EISDIR : EINVAL);
  error.kind = ErrorKind::NotRegular;
  return std::unexpected(std::move(error));
}

// A buffer of exactly `size` bytes holding the first `used` bytes of `from`. Growing a string in
// place may take up to twice what was asked; a new one takes what is asked.
std::string regrown(const std::string& from, std::size_t used, std::size_t size) {
  // `used` must not exceed either `size` or the length of `from`, since the copy checks neither.
  std::string out;
  out.resize(size);
  std::memcpy(out.data(), from.data(), used);
  return out;
}

}  // namespace

namespace detail {

// Looks at the name before opening it, because merely opening a device or a pipe can have effects
// or block. The name can change between the look and the open, so the descriptor itself is checked
// again afterwards; O_NONBLOCK keeps a pipe swapped in meanwhile from hanging the open, and
// O_NOCTTY keeps a terminal from becoming the controlling one.
SysResult<OwnedFd> open_regular(int dirfd, const char* name, int flags, mode_t mode, bool follow) {
  const int nofollow = follow ? 0 : O_NOFOLLOW;
  struct stat st {};
  if (::fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    // Reached only when links are not followed; ELOOP is also what O_NOFOLLOW reports if the link
    // appears later.
    if (S_ISLNK(st.st_mode)) return std::unexpected(from_errno(ELOOP));
    // A missing name is acceptable only when the open is going to create it; other failures of the
    // look end here.
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
  } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
    return fail_errno();
  }
  const int fd = open_at(dirfd, name, flags | nofollow | O_NOCTTY | O_NONBLOCK, mode);
  if (fd < 0) return fail_errno();
  // Owned from here on, so the error returns below close the descriptor.
  OwnedFd out(fd);
  if (::fstat(fd, &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);  // swapped in after the look above
  // Reads and writes of a regular file wait for the disk as usual.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail_errno();
  return out;
}

}  // namespace detail

// Makes changes to the folder's entries, such as a new or renamed file, survive a crash; syncing
// the file alone does not promise that for its name. An empty path means the current folder.
SysStatus flush_directory(const fs::path& path) {
  const int fd = detail::open_at(AT_FDCWD, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail_errno();
  const int rc = ::fsync(fd);
  // Saved before close, which may set errno itself.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(from_errno(err));
  return {};
}

// rename swaps the target in one step, so other processes see either the old file or the new one.
// It cannot cross file systems; that fails with EXDEV and leaves both as they were.
SysStatus move_file_replace(const fs::path& from, const fs::path& to) {
  if (auto e = injected(testing::FileOp::Move, from, &to)) return std::unexpected(std::move(*e));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno();
  return {};
}

// Removes a link itself, not what it points to. A missing file is an error here, unlike in
// remove_tree.
SysStatus delete_file(const fs::path& path) {
  if (auto e = injected(testing::FileOp::Delete, path)) return std::unexpected(std::move(*e));
  if (::unlink(path.c_str()) != 0) return fail_errno();
  return {};
}

// Succeeds only on an empty folder; remove_tree is the one that takes the contents too.
SysStatus remove_directory(const fs::path& path) {
  if (auto e = injected(testing::FileOp::RemoveDirectory, path)) return std::unexpected(std::move(*e));
  if (::rmdir(path.c_str()) != 0) return fail_errno();
  return {};
}

SysStatus remove_tree(const fs::path& path) {
  if (auto e = injected(testing::FileOp::RemoveTree, path)) return std::unexpected(std::move(*e));
  std::error_code ec;
  fs::remove_all(path, ec);  // does not follow links; a missing path is no error
  if (ec) return fail_code(ec);
  return {};
}

// Makes missing parents as well; a folder that already exists counts as success.
SysStatus create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail_code(ec);
  return {};
}

// Follows links, so a link whose target is gone fails as not found.
SysResult<Metadata> metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail_errno();
  return from_stat(st);
}

SysResult<std::string> read_file(const fs::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_to_end();
}

SysResult<std::string> read_regular_file(const fs::path& path, std::uint64_t max) {
  auto file = File::open_read_regular(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->read_at_most(max);
}

// Refuses by the reported length first, to avoid reading a file that is plainly too big, then asks
// for one byte more than allowed to notice growth. With max 10, a file that grew to 12 yields 11
// bytes and fails with EFBIG, while one of exactly 10 passes. UINT64_MAX is passed on unchanged,
// as adding one would wrap to 0.
SysResult<std::string> File::read_at_most(std::uint64_t max) {
  auto meta = metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (meta->len > max) return std::unexpected(from_errno(EFBIG));
  auto bytes = read_up_to(max == UINT64_MAX ? max : max + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > max) return std::unexpected(from_errno(EFBIG));  // it grew while read
  return bytes;
}

SysResult<std::string> File::read_to_end() { return read_up_to(UINT64_MAX); }

// Reads from the current position until the end or until `limit` bytes, whichever comes first;
// reaching the limit is not an error, so the caller must judge it.
SysResult<std::string> File::read_up_to(std::uint64_t limit) {
  auto meta = metadata();
  if (!meta) return std::unexpected(std::move(meta.error()));
  constexpr std::uint64_t kLeast = 4096;
  // The length is a hint only: the file may grow or shrink while it is read. Room for one byte
  // past it lets the read that finds the end do so without growing the buffer.
  const std::uint64_t hint = meta->len + 1;
  std::string out;
  // A file of 10000 bytes gets 10001, so the last read still has a byte of room and returns 0. The
  // 4096 minimum serves files that report length 0 yet have content, as those in /proc do.
  out.resize(static_cast<std::size_t>(std::min(std::max(hint, kLeast), limit)));
  std::size_t used = 0;
  while (used < limit) {
    if (used == out.size()) {
      // Because used < limit, the new size is larger than the old one. The span passed to read is
      // therefore not empty, and a result of 0 can only mean the end of the file.
      const std::uint64_t twice = std::max<std::uint64_t>(std::uint64_t{out.size()} * 2, kLeast);
      out = regrown(out, used, static_cast<std::size_t>(std::min(twice, limit)));
    }
    auto n = read(std::span<char>(out.data() + used, out.size() - used));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

SysResult<Folder> Folder::open(const fs::path& path) {
  // O_PATH gives a descriptor that serves only as a starting point for lookups, so no read
  // permission on the folder is needed.
  const int fd = detail::open_at(AT_FDCWD, path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY);
  if (fd < 0) return fail_errno();
  return Folder(fd);
}

// Closes the descriptor held so far before taking the other's, which is left at -1 so that its
// destructor closes nothing. Without the self check, a self-move would close the descriptor and
// keep its number.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

// A string_view need not end in a zero byte, which fstatat requires, so the name is copied to the
// stack; the size check leaves room for that byte.
SysResult<Metadata> Folder::metadata(std::string_view rel) const {
  char name[PATH_MAX];
  if (rel.size() >= sizeof name) return std::unexpected(from_errno(ENAMETOOLONG));
  std::memcpy(name, rel.data(), rel.size());
  name[rel.size()] = '\0';
  struct stat st {};
  if (::fstatat(fd_.get(), name, &st, 0) != 0) return fail_errno();
  return from_stat(st);
}

// Empties a file that already exists. The umask may take bits from 0644, which applies only to a
// new file.
SysResult<File> File::create(const fs::path& path) {
  if (auto e = injected(testing::FileOp::Create, path)) return std::unexpected(std::move(*e));
  const int fd = detail::open_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return fail_errno();
  return File(fd);
}

SysResult<File> File::open_read(const fs::path& path) {
  const int fd = detail::open_at(AT_FDCWD, path.c_str(), O_RDONLY);
  if (fd < 0) return fail_errno();
  return File(fd);
}

SysResult<File> File::open_read_regular(const fs::path& path) {
  auto fd = detail::open_regular(AT_FDCWD, path.c_str(), O_RDONLY, 0, true);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return File(fd->release());
}

// Neither creates nor empties: the file must exist, and bytes not overwritten stay.
SysResult<File> File::open_write(const fs::path& path) {
  const int fd = detail::open_at(AT_FDCWD, path.c_str(), O_WRONLY);
  if (fd < 0) return fail_errno();
  return File(fd);
}

// One write may take only part of the bytes, so the rest is offered again. After an error, some of
// the bytes may already be in the file.
SysStatus File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// May return fewer bytes than asked; for a non-empty span, 0 means the end.
SysResult<std::size_t> File::read(std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno();
  }
}

SysStatus File::flush() {
  if (::fsync(fd_.get()) != 0) return fail_errno();
  return {};
}

// A longer length extends the file with zero bytes. The position does not move.
SysStatus File::set_end_of_file(std::uint64_t len) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(len)) != 0) return fail_errno();
  return {};
}

// Leaves the file position alone, so it can be mixed with read and seek.
SysResult<std::size_t> File::read_at(std::span<char> out, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno();
  }
}

SysStatus File::seek(std::uint64_t offset) {
  if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail_errno();
  return {};
}

void File::advise_sequential() { (void)::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL); }

SysStatus File::set_executable(bool on) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail_errno();
  const mode_t mode = st.st_mode & 07777;
  // Execute where read is allowed: the read bits already carry what the umask left.
  const mode_t want = on ? (mode | ((mode & 0444) >> 2)) : (mode & ~mode_t{0111});
  if (want == mode) return {};
  if (::fchmod(fd_.get(), want) != 0) return fail_errno();
  return {};
}

SysStatus File::set_read_write(unsigned mode) {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail_errno();
  // Read and write come from `mode`, execute from the file: 0640 applied to a 0755 file gives
  // 0751. Setuid, setgid and sticky bits are dropped.
  const mode_t want = static_cast<mode_t>(mode & 0666) | (st.st_mode & 0111);
  if (::fchmod(fd_.get(), want) != 0) return fail_errno();
  return {};
}

SysResult<Metadata> File::metadata() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return fail_errno();
  return from_stat(st);
}

// Lets the caller see an error the destructor would swallow. The descriptor is released first, so
// the destructor does not close the number a second time.
SysStatus File::close() {
  const int fd = fd_.release();
  // Linux releases the descriptor even when close reports an error, so it is not retried.
  if (::close(fd) != 0) return fail_errno();
  return {};
}

namespace detail {

// With no injector set, the result is empty and the real operation goes ahead.
std::optional<SysError> injected_fault(testing::FileOp op, const fs::path& path, const fs::path* target) {
  const auto injector = g_injector.get();
  if (!injector) return std::nullopt;
  return (*injector)(op, path, target);
}

}  // namespace detail

namespace testing {

void set_fault_injector(FaultInjector injector) { g_injector.set(std::move(injector)); }

void clear_fault_injector() { g_injector.clear(); }

}  // namespace testing

}  // namespace corbelwick::platform
