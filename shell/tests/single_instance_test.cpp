#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "process.hpp"

namespace corbelwick::shell {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

TEST(SingleInstance, ASecondStartHandsOverItsArgumentsAndFolderAndExitsWithZero) {
  test::TempDir runtime, elsewhere;
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.path()};
  test::Child first({SHELL_PROBE, "loopback", "com.example.single"}, env);
  ASSERT_TRUE(first.line_starting("ready "));

  test::Child second({SHELL_PROBE, "loopback", "com.example.single", "--open", "two words", "ünï"},
                     env, elsewhere.path());
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_FALSE(second.line(5s)) << "the second start must not start a server";

  const auto handed = first.line_starting("second-instance ");
  ASSERT_TRUE(handed);
  const auto message = Json::parse(*handed);
  EXPECT_EQ(message["args"], Json::parse(R"(["--open","two words","ünï"])"));
  EXPECT_EQ(message["cwd"], elsewhere.path());

  struct stat st{};
  ASSERT_EQ(::stat((runtime.path() + "/com.example.single").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Once the first has ended, the next start is the first again.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0);
  test::Child third({SHELL_PROBE, "loopback", "com.example.single"}, env);
  EXPECT_TRUE(third.line_starting("ready "));
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(30s), 0);
}

TEST(SingleInstance, DifferentIdentifiersDoNotMeet) {
  test::TempDir runtime;
  const std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.path()};
  test::Child a({SHELL_PROBE, "loopback", "com.example.one"}, env);
  test::Child b({SHELL_PROBE, "loopback", "com.example.two"}, env);
  EXPECT_TRUE(a.line_starting("ready "));
  EXPECT_TRUE(b.line_starting("ready "));
}

TEST(SingleInstance, TheFolderIsMadePrivate) {
  test::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto lax = runtime.path() + "/com.example.lax";
  ASSERT_EQ(::mkdir(lax.c_str(), 0777), 0);
  ::chmod(lax.c_str(), 0777);
  const auto folder = instance_folder("com.example.lax");
  ASSERT_TRUE(folder) << folder.error();
  struct stat st{};
  ASSERT_EQ(::stat(lax.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto link = runtime.path() + "/com.example.link";
  ASSERT_EQ(::symlink("/tmp", link.c_str()), 0);
  EXPECT_FALSE(instance_folder("com.example.link"));
}

}  // namespace
}  // namespace corbelwick::shell
