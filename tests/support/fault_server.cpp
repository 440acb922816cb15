/*
 * Runs an HTTP server on a loopback port whose answers a test scripts per path, faults included:
 * delays, wrong lengths, slow pieces, cut connections. The GET handler records the request, takes
 * the path's next scripted response, and either sets a plain body or hands the library a provider
 * that sends it piece by piece. One mutex guards the scripts, the record of requests and the
 * counts, while a stop flag ends the waits and sends still running. Tests script a path before
 * requesting it, then wait on or read the record.
 */
#include "fault_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace corbelwick::test {

// The start is reduced to its place in the period: offset 600 reads from 600 - 502 = 98. The view
// points into the static window, so it outlives the call, and it may be shorter than `n`, since
// one call gives at most kPatternPiece bytes.
std::string_view pattern_bytes(std::uint64_t offset, std::size_t n) {
  // The pattern repeats every 251 bytes, so one window a period longer than a piece holds any run.
  static const std::string window = [] {
    std::string w(kPatternPiece + 251, '\0');
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = pattern_byte(i);
    return w;
  }();
  return std::string_view(window).substr(static_cast<std::size_t>(offset % 251), std::min(n, kPatternPiece));
}

FaultResponse FaultResponse::ok(std::string body) {
  FaultResponse r;
  r.body = std::move(body);
  return r;
}

FaultResponse FaultResponse::status_only(int status) {
  FaultResponse r;
  r.status = status;
  return r;
}

// Chains on a temporary and returns a reference to that same object, so the result must be moved
// into a value before the full expression ends.
FaultResponse&& FaultResponse::header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

FaultServer::FaultServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      SeenRequest seen;
      seen.path = req.path;
      seen.user_agent = req.get_header_value("User-Agent");
      if (req.has_header("Accept-Encoding")) seen.accept_encoding = req.get_header_value("Accept-Encoding");
      seen_.push_back(std::move(seen));
    }
    arrived_.notify_all();
    // next() locks the same mutex, so the block above has to release it first. The request is
    // already recorded here, so wait_for_requests() can return while the answer is still held
    // back.
    FaultResponse r = next(req.path);
    if (r.on_request) r.on_request();

    pause(r.delay);

    res.status = r.status;
    for (const auto& [name, value] : r.headers) res.set_header(name, value);

    const bool plain = !r.generated && !r.declared_length && !r.drop_after && !r.drip && !r.no_length;
    if (plain) {
      if (!r.body.empty()) res.set_content(r.body, "application/octet-stream");
      return;
    }
    const std::uint64_t actual = r.generated ? *r.generated : r.body.size();
    // The declared length follows the whole body, not the cut: 100 bytes with drop_after 40
    // announce 100 and send 40, so the client sees a short transfer. A drop_after beyond the body
    // changes nothing.
    const std::uint64_t sent = std::min(actual, r.drop_after.value_or(actual));
    const std::uint64_t declared = r.declared_length.value_or(actual);
    // The provider runs after this handler has returned and `r` is gone, so the body is shared
    // with the lambda. Its size was read above, before the move.
    auto body = std::make_shared<std::string>(std::move(r.body));
    const bool generated = r.generated.has_value();
    // At least one byte a piece, or the offset would never move on.
    const std::size_t most = r.drip ? std::max<std::size_t>(r.drip->bytes, 1) : kPatternPiece;
    const std::chrono::milliseconds every = r.drip ? r.drip->every : std::chrono::milliseconds(0);
    std::function<bool(const std::atomic<bool>&)> before_piece = r.drip ? r.drip->before_piece : nullptr;
    const auto send = [this, body, generated, sent, most, every, before_piece](std::size_t offset, httplib::DataSink& sink) {
      // Sends everything it has, past the declared length too: that is how a server that
      // declares too little behaves.
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(sent - offset, most));
      const std::string_view bytes = generated ? pattern_bytes(offset, piece) : std::string_view(*body).substr(offset, piece);
      // The hook gets the stop flag so that one that blocks can notice the shutdown.
      if (before_piece && !before_piece(stopping_)) return false;
      if (!sink.write(bytes.data(), bytes.size())) return false;
      pause(every);
      return !stopping_.load();
    };
    if (r.no_length) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [send, sent, actual](std::size_t offset, httplib::DataSink& sink) {
                                         // Without a length only the final chunk marks the end, so
                                         // done() is called only when the whole body went out. An
                                         // empty body goes straight to it.
                                         if (offset < sent) return send(offset, sink);
                                         if (sent < actual) return false;  // cut the connection short
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    res.set_content_provider(static_cast<std::size_t>(declared), "application/octet-stream",
                             [send, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= sent) return false;  // cut the connection short
                               return send(offset, sink);
                             });
  });

  // The library logs an exchange once its answer has been written.
  server_->set_logger([this](const httplib::Request&, const httplib::Response&) {
    {
      std::lock_guard lock(mutex_);
      ++answered_;
    }
    arrived_.notify_all();
  });

  // A client may stop reading for seconds (a sanitizer build growing a 256 MiB buffer on a busy
  // machine); the library's 5-second default would cut the answer off and cause a retry.
  server_->set_write_timeout(120, 0);
  server_->set_read_timeout(120, 0);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fault server: cannot bind 127.0.0.1");
  // Started only after the bind succeeded, so the throw above leaves no running thread behind.
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listen_ended_ = true;
  });
  // stop() does nothing until the accept loop runs, and a server stopped too early would keep
  // the destructor waiting forever: however long a busy machine takes, wait for it here.
  while (!server_->is_running() && !listen_ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FaultServer::~FaultServer() {
  // Raised before the stop so that handlers in pause() or between pieces give up early instead of
  // making the join wait out their delays.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Sleeps in 10 ms slices to notice the stop, so a wait is rounded up: 25 ms takes three slices.
// Zero returns without sleeping.
void FaultServer::pause(std::chrono::milliseconds how_long) const {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until && !stopping_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// `total` counts requests on every path since the server started, and there is no time limit.
void FaultServer::wait_for_requests(std::size_t total) const {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return seen_.size() >= total; });
}

void FaultServer::wait_for_answers(std::size_t total) const {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [&] { return answered_ >= total; });
}

void FaultServer::script(const std::string& path, std::vector<FaultResponse> responses) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(responses);
  // A new script starts at its first response, even if the path was served before.
  served_[path] = 0;
}

FaultResponse FaultServer::next(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return FaultResponse::status_only(404);
  std::size_t& n = served_[path];
  // The last response repeats: with two scripted, requests one to four get 0, 1, 1, 1. The result
  // is a copy, so the handler can use it unlocked while the path is scripted anew.
  const std::size_t i = std::min(n, it->second.size() - 1);
  ++n;
  return it->second[i];
}

std::string FaultServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> FaultServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::size_t FaultServer::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return r.path == path; }));
}

}  // namespace corbelwick::test
