#include "shell/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <new>

namespace corbelwick::shell {
namespace {

TEST(BuildContextOnThread, BuildsOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  auto ctx = build_context_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(caller, pthread_self());
    AppContext c;
    c.identity.version = "0.2.1";
    return c;
  });
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->identity.version, "0.2.1");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, context_thread_stack);
}

TEST(BuildContextOnThread, AFailedBuildIsReportedAndEndsTheProgramWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto failing = [] () -> AppContext { throw std::bad_alloc(); };
  const auto ctx = build_context_on_thread(failing);
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().kind, ContextFailure::Kind::Build);
  EXPECT_EXIT(build_context_or_exit(failing), ::testing::ExitedWithCode(101),
              "creating the application configuration failed: std::bad_alloc\n");
}

}  // namespace
}  // namespace corbelwick::shell
