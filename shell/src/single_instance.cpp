#include "shell/single_instance.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/known_folders.hpp"
#include "platform/local_socket.hpp"
#include "platform/spawn.hpp"

namespace corbelwick::shell {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t max_message = 1 << 20;
constexpr auto handover_timeout = std::chrono::seconds(10);

// The lock this process holds as the first instance, for a restart by exec.
std::mutex held_mutex;
platform::FileLock* held_lock = nullptr;

}  // namespace

std::expected<std::filesystem::path, std::string> instance_folder(std::string_view identifier) {
  auto folder = platform::runtime_folder(identifier);
  if (!folder) return std::unexpected(std::move(folder.error().text));
  return std::move(*folder);
}

struct InstanceServer::Impl {
  platform::FileLock lock;
  platform::LocalListener listener;
  std::thread thread;

  void serve(const std::function<void(InstanceMessage)>& on_message) {
    while (auto conn = listener.accept_own_user()) {
      const auto deadline = Clock::now() + handover_timeout;
      auto text = conn->read_all(max_message, deadline);
      if (!text) continue;
      const auto json = nlohmann::json::parse(*text, nullptr, false);
      if (json.is_discarded() || !json.is_object()) continue;
      InstanceMessage message;
      if (const auto a = json.find("args"); a != json.end() && a->is_array())
        for (const auto& v : *a)
          if (v.is_string()) message.args.push_back(v.get<std::string>());
      if (const auto c = json.find("cwd"); c != json.end() && c->is_string())
        message.cwd = c->get<std::string>();
      (void)conn->send_all("ok", deadline);
      on_message(std::move(message));
    }
  }
};

InstanceServer::InstanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  std::lock_guard guard(held_mutex);
  held_lock = &impl_->lock;
}

InstanceServer::~InstanceServer() {
  {
    std::lock_guard guard(held_mutex);
    if (held_lock == &impl_->lock) held_lock = nullptr;
  }
  if (impl_->thread.joinable()) {
    impl_->listener.wake();
    impl_->thread.join();
  }
}

void InstanceServer::start(std::function<void(InstanceMessage)> on_message) {
  impl_->thread = std::thread([impl = impl_.get(), f = std::move(on_message)] { impl->serve(f); });
}

namespace {

// With the lock held: listens on the socket beside it. We hold the lock, so a socket file left
// there belongs to an instance that has ended.
std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, std::string> serve_instance(
    platform::FileLock lock, const std::filesystem::path& socket_path) {
  auto listener = platform::LocalListener::listen(socket_path);
  if (!listener) return std::unexpected(std::move(listener.error().text));
  return std::make_unique<InstanceServer>(
      std::make_unique<InstanceServer::Impl>(std::move(lock), std::move(*listener), std::thread()));
}

// The lock a restarting instance handed on through the environment, when it names an open
// descriptor of this very lock file. The variable is removed either way, so that programs we
// start do not inherit it.
std::optional<platform::FileLock> take_inherited_lock(const std::filesystem::path& lock_path) {
  const char* value = std::getenv(instance_lock_env);
  if (value == nullptr) return std::nullopt;
  const std::string text(value);
  ::unsetenv(instance_lock_env);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return platform::FileLock::adopt(fd, lock_path);
}

}  // namespace

std::expected<std::variant<std::unique_ptr<InstanceServer>, HandedOver>, std::string>
acquire_instance(std::string_view identifier, const InstanceMessage& mine) {
  auto folder = instance_folder(identifier);
  if (!folder) return std::unexpected(folder.error());
  const auto lock_path = *folder / "instance.lock";
  const auto socket_path = *folder / "instance.sock";

  if (auto inherited = take_inherited_lock(lock_path)) return serve_instance(std::move(*inherited), socket_path);

  auto lock = platform::FileLock::open(lock_path);
  if (!lock) return std::unexpected(lock_path.string() + ": " + lock.error().text);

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
    auto taken = lock->try_lock();
    if (!taken) return std::unexpected(lock_path.string() + ": " + taken.error().text);
    if (*taken) return serve_instance(std::move(*lock), socket_path);
    if (Clock::now() >= deadline) return std::unexpected("the running instance does not answer: " + last_error);

    // Another instance runs. It may hold the lock but not listen yet, or no longer.
    auto conn = platform::LocalStream::create();
    if (!conn) return std::unexpected(std::move(conn.error().text));
    if (auto connected = conn->connect(socket_path); !connected) {
      last_error = connected.error().text;
      continue;
    }
    if (auto sent = conn->send_all(text, deadline); !sent) {
      // A peer that closed on us took nothing; one that does not read is still there.
      if (sent.error() != "timed out") {
        last_error = sent.error();
        continue;
      }
      return std::unexpected("handing over to the running instance: " + sent.error());
    }
    conn->shutdown_write();
    auto ack = conn->read_all(16, deadline);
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
  std::lock_guard guard(held_mutex);
  std::vector<std::string> set;
  std::optional<int> keep;
  if (held_lock != nullptr) {
    if (auto kept = held_lock->keep_across_exec(true); !kept)
      return "keeping the instance lock across the restart: " + kept.error().text;
    keep = held_lock->descriptor();
    set.push_back(std::string(instance_lock_env) + "=" + std::to_string(*keep));
  }
  // Nothing else of ours goes across: a connection left open would live on in the new launcher
  // and in every game it starts.
  const auto error = platform::exec_program(program, argv, set, keep);
  if (held_lock != nullptr) (void)held_lock->keep_across_exec(false);
  return program.string() + ": " + error.text;
}

}  // namespace corbelwick::shell
