// The instance lock and the local socket, in one process without threads: the kernel queues a
// connection before it is accepted.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/local_socket.hpp"
#include "temp_dir.hpp"

namespace corbelwick::platform {
namespace {

namespace fs = std::filesystem;

class LocalSocketTest : public ::testing::Test {
 protected:
  static Deadline soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(5); }
  test::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(LocalSocketTest, TheLockIsHeldByOneOpenFileAtATime) {
  auto first = FileLock::open(dir_ / "instance.lock");
  auto second = FileLock::open(dir_ / "instance.lock");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->try_lock(), true);
  EXPECT_EQ(second->try_lock(), false);
  { auto dropped = std::move(*first); }
  EXPECT_EQ(second->try_lock(), true);

  fs::create_symlink(dir_ / "instance.lock", dir_ / "link.lock");
  EXPECT_FALSE(FileLock::open(dir_ / "link.lock"));
}

TEST_F(LocalSocketTest, AMessageGoesOverAndBackAndWakeEndsTheWait) {
  const fs::path path = dir_ / "instance.sock";
  fs::copy_file("/proc/self/cmdline", path);  // a file left by an instance that has ended
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().text;

  auto client = LocalStream::create();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->connect(path));
  ASSERT_TRUE(client->send_all("hello", soon()));
  client->shutdown_write();

  auto server = listener->accept_own_user();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->read_all(16, soon()), "hello");
  ASSERT_TRUE(server->send_all("ok", soon()));
  server = std::nullopt;
  EXPECT_EQ(client->read_all(16, soon()), "ok");

  listener->wake();
  EXPECT_FALSE(listener->accept_own_user());
}

// A deep runtime folder: the socket lives in it all the same, and both ends find it.
TEST_F(LocalSocketTest, APathLongerThanASocketAddressStillWorks) {
  const fs::path folder = dir_ / std::string(100, 'd') / std::string(100, 'e');
  fs::create_directories(folder);
  const fs::path path = folder / "instance.sock";
  ASSERT_GT(path.string().size(), 107u);
  fs::copy_file("/proc/self/cmdline", path);  // a file left by an instance that has ended
  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener) << listener.error().text;
  EXPECT_TRUE(fs::is_socket(path));

  auto client = LocalStream::create();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->connect(path));
  ASSERT_TRUE(client->send_all("hello", soon()));
  client->shutdown_write();
  auto server = listener->accept_own_user();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->read_all(16, soon()), "hello");

  auto stranger = LocalStream::create();
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->connect(folder / "other.sock"));
  const auto name_too_long = stranger->connect(folder / std::string(120, 'n'));
  ASSERT_FALSE(name_too_long);
  EXPECT_NE(name_too_long.error().text.find("name too long for a socket"), std::string::npos);
}

TEST_F(LocalSocketTest, TransferFailures) {
  const fs::path path = dir_ / "instance.sock";
  auto nobody = LocalStream::create();
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(nobody->connect(path));  // nobody listens

  auto listener = LocalListener::listen(path);
  ASSERT_TRUE(listener);
  auto client = LocalStream::create();
  ASSERT_TRUE(client && client->connect(path));
  ASSERT_TRUE(client->send_all(std::string(40, 'x'), soon()));
  client->shutdown_write();
  auto server = listener->accept_own_user();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->read_all(16, soon()).error(), "message too long");
  // The server never answers: the client's wait ends at its deadline.
  EXPECT_EQ(client->read_all(16, std::chrono::steady_clock::now()).error(), "timed out");
}

}  // namespace
}  // namespace corbelwick::platform
