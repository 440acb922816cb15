#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

namespace corbelwick::shell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t max_message = 1 << 20;
constexpr auto handover_timeout = std::chrono::seconds(10);

// The descriptor of the lock this process holds as the first instance, for a restart by exec.
std::atomic<int> held_lock_fd{-1};

std::string sys_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on fd until `deadline`; false on timeout.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  std::memcpy(addr.sun_path, p.c_str(), std::min(p.size() + 1, sizeof addr.sun_path));
  return addr;
}

std::expected<void, std::string> send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, deadline)) return std::unexpected(std::string("timed out"));
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(sys_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads until the peer closes its side, at most `limit` bytes.
std::expected<std::string, std::string> read_all(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (true) {
    if (!wait_fd(fd, POLLIN, deadline)) return std::unexpected(std::string("timed out"));
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(sys_text(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::unexpected(std::string("message too long"));
  }
}

}  // namespace

std::expected<std::filesystem::path, std::string> instance_folder(std::string_view identifier) {
  std::filesystem::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/')
    folder = std::filesystem::path(runtime) / identifier;
  else
    folder = std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(folder.string() + ": " + sys_text(errno));
  // The folder may predate us (or be planted by someone else in /tmp): it must be our own real
  // folder that nobody else can enter.
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(folder.string() + ": " + sys_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(folder.string() + ": not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(folder.string() + ": " + sys_text(errno));
  return folder;
}

struct InstanceServer::Impl {
  Fd lock;
  Fd listener;
  Fd wake_read, wake_write;
  std::thread thread;

  void serve(const std::function<void(InstanceMessage)>& on_message) {
    while (true) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (conn.get() < 0) continue;
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid())
        continue;
      const auto deadline = Clock::now() + handover_timeout;
      auto text = read_all(conn.get(), max_message, deadline);
      if (!text) continue;
      const auto json = nlohmann::json::parse(*text, nullptr, false);
      if (json.is_discarded() || !json.is_object()) continue;
      InstanceMessage message;
      if (const auto a = json.find("args"); a != json.end() && a->is_array())
        for (const auto& v : *a)
          if (v.is_string()) message.args.push_back(v.get<std::string>());
      if (const auto c = json.find("cwd"); c != json.end() && c->is_string())
        message.cwd = c->get<std::string>();
      (void)send_all(conn.get(), "ok", deadline);
      on_message(std::move(message));
    }
  }
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceServer::~InstanceServer() {
  int fd = impl_->lock.get();
  held_lock_fd.compare_exchange_strong(fd, -1);
  if (impl_->thread.joinable()) {
    const char byte = 1;
    (void)!::write(impl_->wake_write.get(), &byte, 1);
    impl_->thread.join();
  }
}

void InstanceServer::start(std::function<void(InstanceMessage)> on_message) {
  impl_->thread = std::thread([impl = impl_.get(), f = std::move(on_message)] { impl->serve(f); });
}

namespace {

// With the lock held: listens on the socket beside it.
std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, std::string> serve_instance(
    Fd lock, const std::filesystem::path& socket_path) {
  auto impl = std::make_unique<InstanceServer::Impl>();
  impl->lock = std::move(lock);
  // We hold the lock, so a socket file left here belongs to an instance that has ended.
  ::unlink(socket_path.c_str());
  impl->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.get() < 0) return std::unexpected(sys_text(errno));
  const auto addr = socket_address(socket_path);
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listener.get(), 16) != 0)
    return std::unexpected(socket_path.string() + ": " + sys_text(errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(sys_text(errno));
  impl->wake_read = Fd(pipe_fds[0]);
  impl->wake_write = Fd(pipe_fds[1]);
  held_lock_fd.store(impl->lock.get());
  return std::make_unique<InstanceServer>(std::move(impl));
}

// The lock a restarting instance handed on, when the variable names an open descriptor of this
// very lock file that holds the lock. The variable is removed either way, so that programs we
// start do not inherit it.
std::optional<Fd> take_inherited_lock(const std::filesystem::path& lock_path) {
  const char* value = std::getenv(instance_lock_env);
  if (value == nullptr) return std::nullopt;
  const std::string text(value);
  ::unsetenv(instance_lock_env);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 0) return std::nullopt;
  struct stat held{};
  struct stat named{};
  if (::fstat(fd, &held) != 0 || ::lstat(lock_path.c_str(), &named) != 0) return std::nullopt;
  // Any other descriptor is left alone: it is not ours to close.
  if (!S_ISREG(held.st_mode) || held.st_dev != named.st_dev || held.st_ino != named.st_ino) return std::nullopt;
  Fd lock(fd);
  // The lock belongs to the open file, which the exec kept: taking it again succeeds at once.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (::fcntl(lock.get(), F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  return lock;
}

}  // namespace

std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, std::string>
acquire_instance(std::string_view identifier, const InstanceMessage& mine) {
  auto folder = instance_folder(identifier);
  if (!folder) return std::unexpected(folder.error());
  const auto lock_path = *folder / "instance.lock";
  const auto socket_path = *folder / "instance.sock";
  if (socket_path.string().size() >= sizeof(sockaddr_un::sun_path))
    return std::unexpected(socket_path.string() + ": path too long for a socket");

  if (auto inherited = take_inherited_lock(lock_path)) return serve_instance(std::move(*inherited), socket_path);

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(lock_path.string() + ": " + sys_text(errno));

  const std::string text =
      nlohmann::json{{"args", mine.args}, {"cwd", mine.cwd}}.dump(-1, ' ', false,
                                                                  nlohmann::json::error_handler_t::replace);
  const auto deadline = Clock::now() + handover_timeout;
  std::string last_error;
  // The lock is tried again after every hand-over that did not happen: the running instance may
  // be ending (no longer listening, or closing without an answer), and then this start is the
  // next first instance.
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return serve_instance(std::move(lock), socket_path);
    if (errno != EWOULDBLOCK) return std::unexpected(lock_path.string() + ": " + sys_text(errno));
    if (Clock::now() >= deadline) return std::unexpected("the running instance does not answer: " + last_error);

    // Another instance runs. It may hold the lock but not listen yet, or no longer.
    Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (conn.get() < 0) return std::unexpected(sys_text(errno));
    const auto addr = socket_address(socket_path);
    if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      last_error = sys_text(errno);
      continue;
    }
    ::fcntl(conn.get(), F_SETFL, O_NONBLOCK);
    if (auto sent = send_all(conn.get(), text, deadline); !sent) {
      // A peer that closed on us took nothing; one that does not read is still there.
      if (sent.error() != "timed out") {
        last_error = sent.error();
        continue;
      }
      return std::unexpected("handing over to the running instance: " + sent.error());
    }
    ::shutdown(conn.get(), SHUT_WR);
    auto ack = read_all(conn.get(), 16, deadline);
    if (ack && *ack == "ok") return HandedOver{};
    if (!ack && ack.error() == "timed out")
      return std::unexpected("the running instance did not confirm the hand-over: timed out");
    // The instance answers before it acts on a message, so without "ok" nothing was handed
    // over: it was ending.
    last_error = "the running instance closed without confirming the hand-over" +
                 (ack ? std::string() : ": " + ack.error());
  }
}

std::string exec_with_instance_lock(const std::filesystem::path& program, const std::vector<std::string>& argv) {
  const std::string prefix = std::string(instance_lock_env) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(prefix)) env.emplace_back(*e);
  const int fd = held_lock_fd.load();
  if (fd >= 0) {
    if (::fcntl(fd, F_SETFD, 0) != 0) return "keeping the instance lock across the restart: " + sys_text(errno);
    env.push_back(prefix + std::to_string(fd));
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(program.c_str(), args.data(), envp.data());
  const int err = errno;
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return program.string() + ": " + sys_text(err);
}

}  // namespace corbelwick::shell
