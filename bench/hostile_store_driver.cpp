// hostile_store_driver: peak memory of a chunk download whose store sends endless bodies,
// beside the same download from an honest store. Each run starts a loopback fault server,
// downloads eight 16 MiB chunks with eight workers over HTTP into a fresh folder, and prints
// the outcome, the wall time and the client's peak resident set size.
//
//   hostile_store_driver honest [--no-length]    every chunk is served at its exact size
//   hostile_store_driver endless [--no-length]   every chunk body runs on for 1 GiB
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
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "download.hpp"
#include "engine/store.hpp"
#include "fault_server.hpp"
#include "platform/beneath.hpp"
#include "publisher.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corbelwick;

constexpr unsigned kWorkers = 8;
constexpr std::uint64_t kChunkSize = 16u << 20;  // the largest chunk a manifest may name
constexpr std::uint64_t kEndless = 1u << 30;     // far past any limit the client keeps

// The server runs in a child process, so that the peak figure is the client's alone. It sends
// its port and the chunk ids down `out`, then serves until `in` reaches its end.
[[noreturn]] void serve(bool endless, bool no_length, int out, int in) {
  std::string announce;
  {
    test::FaultServer server;
    announce = std::to_string(server.port());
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
      announce += " " + chunk.id;
    }
    announce += "\n";
    if (::write(out, announce.data(), announce.size()) != static_cast<ssize_t>(announce.size())) ::_exit(1);
    char c = 0;
    while (::read(in, &c, 1) > 0) {
    }
  }
  ::_exit(0);
}

int run(bool endless, bool no_length) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(name);
  int to_parent[2];
  int to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) {
    std::perror("pipe");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    serve(endless, no_length, to_parent[1], to_child[0]);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::string announce;
  char c = 0;
  while (::read(to_parent[0], &c, 1) == 1 && c != '\n') announce.push_back(c);
  std::istringstream words(announce);
  int port = 0;
  words >> port;
  std::vector<Chunk> chunks;
  for (std::string id; words >> id;) chunks.push_back(Chunk{id, kChunkSize, kChunkSize});
  if (port <= 0 || chunks.size() != kWorkers) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }

  std::string tmpl = (fs::temp_directory_path() / "cw-hostile-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;

  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  auto store = open_store("http://127.0.0.1:" + std::to_string(port), "corbelwick-bench");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().display().c_str());
    return 1;
  }
  CancelFlag cancel{false};
  const auto start = std::chrono::steady_clock::now();
  const auto root_dir = platform::Dir::open(root);
  if (!root_dir) {
    std::fprintf(stderr, "%s: %s\n", root.c_str(), root_dir.error().text.c_str());
    return 1;
  }
  const auto result = download_chunks(*root_dir, **store, chunks, kWorkers, nullptr, cancel);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  store->reset();
  ::close(to_child[1]);
  ::waitpid(child, nullptr, 0);

  std::printf("store: %s, %s, %u workers, %u chunks of %llu MiB\n", endless ? "endless bodies" : "honest",
              no_length ? "no Content-Length" : "Content-Length declared", kWorkers, kWorkers,
              static_cast<unsigned long long>(kChunkSize >> 20));
  std::printf("result: %s\n", result ? "ok" : result.error().display().c_str());
  std::printf("wall: %.2f s\n", seconds);
  std::printf("client peak RSS before the download: %ld MiB\n", before.ru_maxrss / 1024);
  std::printf("client peak RSS: %ld MiB\n", after.ru_maxrss / 1024);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc >= 2 ? argv[1] : "";
  const bool no_length = argc == 3 && std::string_view(argv[2]) == "--no-length";
  if ((mode != "honest" && mode != "endless") || argc > 3 || (argc == 3 && !no_length)) {
    std::fprintf(stderr, "usage: hostile_store_driver honest|endless [--no-length]\n");
    return 2;
  }
  return run(mode == "endless", no_length);
}
