#include "shell/loopback.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <httplib.h>
#include <thread>

#include "core.hpp"
#include "loopback_server.hpp"
#include "run_common.hpp"
#include "shell/page_files.hpp"

namespace corbelwick::shell {

namespace {

using namespace std::chrono_literals;

// The window's thread of this transport: the thread that called run_loopback.
class BlockingLoop final : public detail::EventLoop {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool stopped = false;
    void stop() {
      std::lock_guard lock(mutex);
      stopped = true;
      wake.notify_one();
    }
  };

  void post(std::function<void()> work) override {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(work));
    state_->wake.notify_one();
  }
  // Safe to keep and call after the loop has ended.
  std::shared_ptr<State> stopper() const { return state_; }
  void run() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    while (true) {
      s.wake.wait(lock, [&] { return s.stopped || !s.queue.empty(); });
      if (s.stopped) return;
      auto work = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      work();
      work = nullptr;
      lock.lock();
    }
  }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One open event stream.
struct StreamClient {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  bool closed = false;
};

class StreamHub final : public detail::PageSink {
 public:
  void deliver(const std::string& message) override {
    std::lock_guard lock(mutex_);
    for (const auto& c : clients_) {
      std::lock_guard inner(c->mutex);
      c->queue.push_back(message);
      c->wake.notify_one();
    }
  }
  void add(const std::shared_ptr<StreamClient>& c) {
    std::lock_guard lock(mutex_);
    // A stream that arrives while the server shuts down ends at once instead of idling on.
    if (closed_) {
      std::lock_guard inner(c->mutex);
      c->closed = true;
    }
    clients_.push_back(c);
  }
  void remove(const std::shared_ptr<StreamClient>& c) {
    std::lock_guard lock(mutex_);
    std::erase(clients_, c);
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& c : clients_) {
      std::lock_guard inner(c->mutex);
      c->closed = true;
      c->wake.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<StreamClient>> clients_;
  bool closed_ = false;
};

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (const unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// Puts the token and the API script at the start of the page's head, before any page script.
std::string with_api(std::string html, const std::string& token) {
  const std::string tags = "<meta name=\"shell-token\" content=\"" + token +
                           "\"><script src=\"/.shell/api.js\"></script>";
  return detail::insert_into_head(std::move(html), tags);
}

}  // namespace

std::expected<int, RunError> run_loopback(Builder builder, AppContext context,
                                          std::vector<std::string> args, LoopbackOptions options) {
  auto claim = detail::claim_instance(context, builder, args);
  if (!claim) return std::unexpected(claim.error());
  if (claim->handed_over) return 0;

  auto inner = std::make_shared<detail::AppInner>(std::move(context), std::move(builder));
  BlockingLoop loop;
  StreamHub hub;
  inner->channel->attach(&loop, &hub);
  const std::string label = inner->context.window.label;

  detail::LoopbackServer server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.set_payload_max_length(1 << 20);
  const int port = server.bind_to_any_port_queued("127.0.0.1");
  if (port <= 0)
    return std::unexpected(RunError{RunError::Stage::Build, "cannot listen on 127.0.0.1"});
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string origin = "http://" + host;
  const std::string token = random_token();
  const std::string policy = security_policy_for(inner->context, origin);
  const std::string script = detail::injected_script(detail::transport_loopback_js);

  // Another name for this address (a rebinding DNS name) or another site's page gets nothing.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const bool foreign_origin = req.has_header("Origin") && req.get_header_value("Origin") != origin;
    if (req.get_header_value("Host") != host || foreign_origin) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Get("/.shell/api.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(script, "text/javascript; charset=utf-8");
  });

  server.Post("/.shell/ipc", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_header_value("X-Shell-Token"), token) || !req.has_header("Origin")) {
      res.status = 403;
      return;
    }
    // A call that cannot be answered on the stream is refused here, so that the page's
    // promise still settles.
    if (auto taken = inner->receive(label, req.body); !taken) {
      res.status = 400;
      res.set_content(taken.error(), "text/plain; charset=utf-8");
      return;
    }
    res.status = 204;
  });

  server.Get("/.shell/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_param_value("token"), token)) {
      res.status = 403;
      return;
    }
    auto client = std::make_shared<StreamClient>();
    hub.add(client);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> batch;
          {
            std::unique_lock lock(client->mutex);
            client->wake.wait_for(lock, 15s, [&] { return client->closed || !client->queue.empty(); });
            if (client->closed) {
              sink.done();
              return true;
            }
            batch.swap(client->queue);
          }
          std::string text = batch.empty() ? ": idle\n\n" : "";
          for (const auto& m : batch) text += "data: " + m + "\n\n";
          return sink.write(text.data(), text.size());
        },
        [&hub, client](bool) { hub.remove(client); });
  });

  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    const auto target = std::string_view(req.target);
    const auto path = target.substr(0, target.find_first_of("?#"));
    auto served = serve_page_file(inner->context.page_files, path);
    if (!served) {
      res.status = 500;
      res.set_content(served.error(), "text/plain; charset=utf-8");
      return;
    }
    if (served->is_html) {
      // The page holds the token, so it is only given to whoever has the address with it.
      if (!same_secret(req.get_param_value("token"), token)) {
        res.status = 403;
        res.set_content("this page needs the address with its token", "text/plain; charset=utf-8");
        return;
      }
      res.set_header("Content-Security-Policy", policy);
      res.set_content(with_api(std::move(served->body), token), served->content_type);
      return;
    }
    res.set_content(std::move(served->body), served->content_type);
  });

  // stop() does nothing until the accept loop has started, so wait for it before anything can stop it.
  std::atomic<bool> listen_ended{false};
  std::thread listener([&] {
    server.listen_after_bind();
    listen_ended = true;
  });
  while (!server.is_running() && !listen_ended) std::this_thread::sleep_for(1ms);

  detail::serve_second_instances(*claim, inner);
  if (auto setup = detail::run_setup(inner); !setup) {
    hub.close_all();
    server.shut_down();
    listener.join();
    inner->channel->close();
    return std::unexpected(setup.error());
  }

  // The program decides when to end (a signal, a test): it gets a way to stop the loop. The
  // loop lives until run_loopback returns, and the stop keeps it alive as long as it is held.
  if (options.on_stop_handle) options.on_stop_handle([stopper = loop.stopper()] { stopper->stop(); });
  if (options.on_ready) options.on_ready(origin + "/?token=" + token);
  loop.run();

  // Take no more hand-overs first: one confirmed now would be dropped, while a start refused
  // now becomes the next instance once this one has let go of the lock.
  claim->server.reset();
  inner->channel->close();
  hub.close_all();
  server.shut_down();
  listener.join();
  return 0;
}

}  // namespace corbelwick::shell
