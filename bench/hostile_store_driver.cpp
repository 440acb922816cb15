// hostile_store_driver: peak memory of gets from a store or feed that sends more than it may,
// beside the same from an honest one. Each run starts a loopback fault server (in a child
// process, so that the peak figure is the client's alone) and prints the outcome, the wall time
// and the client's peak resident set size.
//
//   hostile_store_driver honest [--no-length]    eight 16 MiB chunks with eight workers, each
//                                                served at its exact size
//   hostile_store_driver endless [--no-length]   the same, every chunk body running on for 1 GiB
//   hostile_store_driver channel                 a channel check whose channel file runs on for
//                                                1 GiB without a Content-Length
//   hostile_store_driver manifest                a channel check whose signed channel file leads
//                                                to a manifest that runs on for 1 GiB, no length
//   hostile_store_driver object                  a get with only the store's cap (256 MiB) of a
//                                                body that runs on for 1 GiB, no length
//   hostile_store_driver package                 the launcher update's package get (its client
//                                                settings, its 512 MiB cap) of a gzip body that
//                                                decodes to 1 GiB, declared as its ~1 MiB
//
// With --no-length the store declares no Content-Length (chunked encoding); otherwise it
// declares the length it sends.
//
// Never part of the shipped program.

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "download.hpp"
#include "engine/prepare.hpp"
#include "engine/store.hpp"
#include "fault_server.hpp"
#include "platform/beneath.hpp"
#include "platform/http_client.hpp"
#include "publisher.hpp"
#include "shell/update_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corbelwick;

constexpr unsigned kWorkers = 8;
constexpr std::uint64_t kChunkSize = 16u << 20;  // the largest chunk a manifest may name
constexpr std::uint64_t kEndless = 1u << 30;     // far past any limit the client keeps

// The server in its child process: `arrange` scripts it and gives the words to announce after
// the port (chunk ids). Its port and those words go down a pipe; it serves until the parent
// closes the other pipe.
struct Served {
  pid_t child = -1;
  int port = 0;
  std::vector<std::string> words;
  int hold = -1;  // closing it ends the server

  void stop() const {
    ::close(hold);
    ::waitpid(child, nullptr, 0);
  }
};

std::optional<Served> start_server(const std::function<std::vector<std::string>(test::FaultServer&)>& arrange) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  int to_parent[2];
  int to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) {
    std::perror("pipe");
    return std::nullopt;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return std::nullopt;
  }
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    {
      test::FaultServer server;
      std::string announce = std::to_string(server.port());
      for (const std::string& word : arrange(server)) announce += " " + word;
      announce += "\n";
      if (::write(to_parent[1], announce.data(), announce.size()) != static_cast<ssize_t>(announce.size())) ::_exit(1);
      char c = 0;
      while (::read(to_child[0], &c, 1) > 0) {
      }
    }
    ::_exit(0);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::string announce;
  char c = 0;
  while (::read(to_parent[0], &c, 1) == 1 && c != '\n') announce.push_back(c);
  ::close(to_parent[0]);
  Served served;
  served.child = child;
  served.hold = to_child[1];
  std::istringstream words(announce);
  words >> served.port;
  for (std::string word; words >> word;) served.words.push_back(word);
  if (served.port <= 0) {
    std::fprintf(stderr, "the server did not start\n");
    served.stop();
    return std::nullopt;
  }
  return served;
}

test::FaultResponse endless_without_length() {
  test::FaultResponse r;
  r.generated = kEndless;
  r.no_length = true;
  return r;
}

void print_peak(const struct rusage& before, double seconds) {
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("wall: %.2f s\n", seconds);
  std::printf("client peak RSS before the download: %ld MiB\n", before.ru_maxrss / 1024);
  std::printf("client peak RSS: %ld MiB\n", after.ru_maxrss / 1024);
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The store the client reads, on the server's port; nullptr (said, and the server ended) when
// it cannot be opened.
std::unique_ptr<Store> open_bench_store(const Served& served) {
  auto store = open_store("http://127.0.0.1:" + std::to_string(served.port), "corbelwick-bench");
  if (store) return std::move(*store);
  std::fprintf(stderr, "%s\n", store.error().display().c_str());
  served.stop();
  return nullptr;
}

int run_chunks(bool endless, bool no_length) {
  auto served = start_server([&](test::FaultServer& server) {
    std::vector<std::string> ids;
    for (unsigned i = 0; i < kWorkers; ++i) {
      std::string bytes = test::random_bytes(kChunkSize, 100 + i);
      const Chunk chunk{test::sha256_hex_of(bytes), kChunkSize, kChunkSize};
      test::FaultResponse response;
      if (endless) {
        response.generated = kEndless;
      } else {
        response = test::FaultResponse::ok(std::move(bytes));
      }
      response.no_length = no_length;
      server.script("/" + chunk_store_key(chunk), {std::move(response)});
      ids.push_back(chunk.id);
    }
    return ids;
  });
  if (!served) return 1;
  std::vector<Chunk> chunks;
  for (const std::string& id : served->words) chunks.push_back(Chunk{id, kChunkSize, kChunkSize});
  if (chunks.size() != kWorkers) {
    std::fprintf(stderr, "the server did not start\n");
    served->stop();
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "cw-hostile-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    served->stop();
    return 1;
  }
  const fs::path root = tmpl;

  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto store = open_bench_store(*served);
  if (!store) return 1;
  CancelFlag cancel{false};
  const auto start = std::chrono::steady_clock::now();
  const auto root_dir = platform::Dir::open(root);
  if (!root_dir) {
    std::fprintf(stderr, "%s: %s\n", root.c_str(), root_dir.error().text.c_str());
    served->stop();
    return 1;
  }
  const auto result = download_chunks(*root_dir, *store, chunks, kWorkers, nullptr, cancel);
  const double seconds = since(start);
  store.reset();
  served->stop();

  std::printf("store: %s, %s, %u workers, %u chunks of %llu MiB\n", endless ? "endless bodies" : "honest",
              no_length ? "no Content-Length" : "Content-Length declared", kWorkers, kWorkers,
              static_cast<unsigned long long>(kChunkSize >> 20));
  std::printf("result: %s\n", result ? "ok" : result.error().display().c_str());
  print_peak(before, seconds);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

// One channel check (or one get) against a store whose channel file, manifest or object runs
// on without a declared length.
int run_check(std::string_view mode) {
  std::string tmpl = (fs::temp_directory_path() / "cw-hostile-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = tmpl;
  // A signed channel for the manifest case, published into a folder the server reads from.
  test::Publisher publisher(folder / "store");
  std::optional<test::PublishedBuild> build;
  std::string channel_file;
  if (mode == "manifest") {
    auto b = publisher.publish_build({{"Game/a.pak", test::random_bytes(5000, 1)}});
    if (!b) {
      std::fprintf(stderr, "%s\n", b.error().display().c_str());
      return 1;
    }
    auto c = publisher.publish_channel(*b);
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().display().c_str());
      return 1;
    }
    build = std::move(*b);
    channel_file = c->envelope;
  }
  auto served = start_server([&](test::FaultServer& server) {
    const std::string channel = "/" + test::store_channel_key("stable");
    if (mode == "channel") server.script(channel, {endless_without_length()});
    if (mode == "manifest") {
      server.script(channel, {test::FaultResponse::ok(channel_file)});
      server.script("/" + build->manifest_key, {endless_without_length()});
    }
    if (mode == "object") server.script("/object", {endless_without_length()});
    return std::vector<std::string>{};
  });
  if (!served) return 1;

  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto store = open_bench_store(*served);
  if (!store) return 1;
  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  if (mode == "object") {
    auto got = store->get("object");
    outcome = got ? "ok" : got.error().display();
  } else {
    auto got = prepare_update(*store, publisher.key().trusted(), "stable", "0.2.1", std::nullopt);
    outcome = got ? "ok" : got.error().display();
  }
  const double seconds = since(start);
  store.reset();
  served->stop();
  std::printf("store: %s runs on for %llu MiB, no Content-Length\n",
              mode == "object" ? "a plain get's object" : mode == "channel" ? "the channel file" : "the manifest",
              static_cast<unsigned long long>(kEndless >> 20));
  std::printf("result: %s\n", outcome.c_str());
  print_peak(before, seconds);
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}

// The launcher update's package get, with the update client's settings: content decoded, the
// updater's package cap counted in decoded bytes, a declared length over the cap refused on its
// headers.
int run_package() {
  const std::uint64_t kPackageCap = shell::UpdaterLimits{}.max_package_bytes;
  auto served = start_server([](test::FaultServer& server) {
    server.script("/pkg", {test::FaultResponse::ok(test::gzip_of_zeros(kEndless, 9)).header("Content-Encoding", "gzip")});
    return std::vector<std::string>{};
  });
  if (!served) return 1;
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  platform::HttpClientOptions options;
  options.user_agent = "corbelwick-bench";
  options.connect_timeout = std::chrono::seconds(30);
  options.max_redirects = 5;
  options.decode_content = true;
  // The updater's low-speed rule, set there too.
  options.low_speed_bytes = 1024;
  options.low_speed_window = std::chrono::seconds(60);
  auto client = platform::HttpClient::open(std::move(options));
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    served->stop();
    return 1;
  }
  platform::HttpRequest request;
  request.max_body = kPackageCap;
  request.refuse_declared_over_max = true;
  request.deadline = platform::try_deadline(kPackageCap);
  const auto start = std::chrono::steady_clock::now();
  platform::HttpResponse response = (*client)->get("http://127.0.0.1:" + std::to_string(served->port) + "/pkg", request);
  const double seconds = since(start);
  client->reset();
  served->stop();
  std::printf("feed: a gzip package that decodes to %llu MiB, declared as its compressed length\n",
              static_cast<unsigned long long>(kEndless >> 20));
  std::printf("result: %s\n", response.end == platform::HttpResponse::End::TooLarge ? "refused as too large"
                              : response.end == platform::HttpResponse::End::Answered ? "answered"
                                                                                       : response.error.c_str());
  print_peak(before, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  const bool no_length = argc == 3 && std::string_view(argv[2]) == "--no-length";
  const bool chunks = mode == "honest" || mode == "endless";
  const bool check = mode == "channel" || mode == "manifest" || mode == "object";
  if ((!chunks && !check && mode != "package") || argc > 3 || (argc == 3 && (!no_length || !chunks))) {
    std::fprintf(stderr, "usage: hostile_store_driver honest|endless [--no-length]\n"
                         "       hostile_store_driver channel|manifest|object|package\n");
    return 2;
  }
  if (chunks) return run_chunks(mode == "endless", no_length);
  if (check) return run_check(mode);
  return run_package();
}
