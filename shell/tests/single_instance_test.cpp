/*
 * Starts the probe program as separate processes that share a runtime folder through
 * XDG_RUNTIME_DIR, and checks what starts under one identifier do to each other. Each identifier
 * has a folder there with a lock file and a socket: a later start passes its arguments and working
 * folder to the running one, or takes its place once the lock is free. The probe's output lines
 * tell the tests which role a process took. One test plays the ending instance itself, and the
 * last calls the folder function directly in the test process.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace corbelwick::shell {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Also under a runtime folder so deep that the socket's path is longer than a socket address.
TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndFolderAndExitsWithZero) {
  test::TempDir top, elsewhere;
  // Linux gives sun_path 108 bytes, so the 120-character folder name alone already exceeds it.
  const std::filesystem::path deep = top.path() / std::string(120, 'r');
  std::filesystem::create_directory(deep);
  for (const auto& runtime : {top.path(), deep}) {
    SCOPED_TRACE(runtime.string());
    const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string()};
    test::Child first({SHELL_PROBE, "loopback", "com.example.single"}, env);
    // Without this wait the two starts would race, and either could become the first.
    ASSERT_TRUE(first.line_starting("ready "));

    test::Child second({SHELL_PROBE, "loopback", "com.example.single", "--open", "two words", "ünï"},
                       env, elsewhere.path().string());
    EXPECT_EQ(second.wait(30s), 0);
    EXPECT_FALSE(second.line(5s)) << "the second start must not start a server";

    const auto handed = first.line_starting("second-instance ");
    ASSERT_TRUE(handed);
    const auto message = Json::parse(*handed);
    // Only what follows the identifier is handed over, and the blank in "two words" must not split
    // that argument.
    EXPECT_EQ(message["args"], Json::parse(R"(["--open","two words","ünï"])"));
    EXPECT_EQ(message["cwd"], elsewhere.path().string());

    struct stat st{};
    ASSERT_EQ(::stat((runtime / "com.example.single").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(std::filesystem::is_socket(runtime / "com.example.single" / "instance.sock"));

    // Once the first has ended, the next start is the first again.
    first.signal(SIGTERM);
    // The third start must come after this exit, or it could still find the lock held and hand
    // over instead.
    EXPECT_EQ(first.wait(30s), 0);
    test::Child third({SHELL_PROBE, "loopback", "com.example.single"}, env);
    EXPECT_TRUE(third.line_starting("ready "));
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait(30s), 0);
  }
}

// The running instance is ending: it still holds the lock, takes the connection, then lets go
// of everything without confirming. The new start must not give up but become the instance.
TEST(SingleInstance, AStartWhileTheInstanceEndsBecomesTheNextInstance) {
  test::TempDir runtime;
  const std::string folder = runtime.path().string() + "/com.example.ending";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // O_CLOEXEC matters: a flock lasts until every copy of the descriptor is closed, so one
  // inherited by the child would keep the lock held after the close below.
  const int lock = ::open((folder + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = folder + "/instance.sock";
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  test::Child next({SHELL_PROBE, "loopback", "com.example.ending", "--again"},
                   {"XDG_RUNTIME_DIR=" + runtime.path().string()});
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the new start never tried to hand over";
  // The connection is closed last, so the new start sees it end only when the lock is already
  // free.
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  ::close(listener);
  ::close(lock);
  ::close(conn);

  EXPECT_TRUE(next.line_starting("ready ")) << "the new start gave up instead of taking over";
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(30s), 0);
}

TEST(SingleInstance, DifferentIdentifiersDoNotMeet) {
  test::TempDir runtime;
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.path().string()};
  test::Child a({SHELL_PROBE, "loopback", "com.example.one"}, env);
  test::Child b({SHELL_PROBE, "loopback", "com.example.two"}, env);
  EXPECT_TRUE(a.line_starting("ready "));
  EXPECT_TRUE(b.line_starting("ready "));
}

TEST(SingleInstance, TheFolderIsMadePrivate) {
  test::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().string().c_str(), 1);
  const auto lax = runtime.path().string() + "/com.example.lax";
  // The umask trims mkdir's mode, for example to 0755 under 022, so the chmod after it sets the
  // full 0777.
  ASSERT_EQ(::mkdir(lax.c_str(), 0777), 0);
  ::chmod(lax.c_str(), 0777);
  const auto folder = instance_folder("com.example.lax");
  ASSERT_TRUE(folder) << folder.error();
  struct stat st{};
  ASSERT_EQ(::stat(lax.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto link = runtime.path().string() + "/com.example.link";
  // The link leads to a real folder, so the refusal must come from looking at the link itself.
  ASSERT_EQ(::symlink("/tmp", link.c_str()), 0);
  EXPECT_FALSE(instance_folder("com.example.link"));
}

}  // namespace
}  // namespace corbelwick::shell
