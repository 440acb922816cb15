#include "engine/assemble.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "platform/sys_error.hpp"

namespace corbelwick {
namespace {

PatchError io_errno() { return PatchError::io(platform::last_error()); }

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// SHA-256 whose running state can be copied, so a verified prefix is never hashed twice.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
      out.push_back(kDigits[md[i] >> 4]);
      out.push_back(kDigits[md[i] & 0x0f]);
    }
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

ssize_t read_retrying(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

Result<std::string> hash_file(const std::filesystem::path& path, const PositionFn& on_position) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(io_errno());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto buf = std::make_unique_for_overwrite<char[]>(kHashReadBuffer);
  Sha256 sha;
  std::uint64_t read_total = 0;
  std::uint64_t reported_at = 0;
  for (;;) {
    const ssize_t got = read_retrying(fd.get(), buf.get(), kHashReadBuffer);
    if (got < 0) return fail(io_errno());
    if (got == 0) break;
    sha.update(buf.get(), static_cast<std::size_t>(got));
    read_total += static_cast<std::uint64_t>(got);
    if (read_total - reported_at >= kHashReportStep) {
      on_position(read_total);
      reported_at = read_total;
    }
  }
  on_position(read_total);
  return sha.hex();
}

}  // namespace corbelwick
