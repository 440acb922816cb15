#include "shell/startup.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>

#include "address_space_cap.hpp"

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

TEST(BuildContextOnThread, AThreadThatCannotStartIsTheFatalErrorNotABuildFailure) {
  if (corbelwick::test::kSanitized) GTEST_SKIP() << "the sanitizers reserve far more address space than any cap allows";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Building on the caller's thread instead would not end the program at all.
  EXPECT_EXIT(
      {
        // A little above what the process uses now: no 8 MiB stack fits.
        const auto cap = corbelwick::test::AddressSpaceCap::above_current(2u << 20);
        build_context_or_exit([] { return AppContext{}; });
      },
      ::testing::ExitedWithCode(1), "^fatal error: unable to create thread with 8MiB stack\n$");
}

TEST(FatalRunError, AFailureToBuildTheApplicationSaysWhatFailedBeforeTheFatalText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    RunError error;
    const char* output;
  };
  const Case cases[] = {
      {{RunError::Stage::Build, "/run/user/1000/app: not a folder of this user"},
       "^/run/user/1000/app: not a folder of this user\nfatal error: the window failed to start\n$"},
      {{RunError::Stage::Build, "cannot open the display"},
       "^cannot open the display\nfatal error: the window failed to start\n$"},
      // A failed setup step's own text is the fatal error.
      {{RunError::Stage::Setup, "keys/trusted.json: not JSON"}, "^fatal error: keys/trusted.json: not JSON\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EXIT(fatal_run_error(c.error, "the window failed to start"), ::testing::ExitedWithCode(1), c.output);
  }
}

// Closing the window while a job's workers still hash ends the program with the run's code. With
// a return from main, OpenSSL's exit-time teardown ran beneath them and a worker crashed.
TEST(EndProcess, ThreadsStillWorkingEndWithTheProcessAndTheCodeStands) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<int> digests{0};
        for (int i = 0; i < 8; ++i) {
          std::thread([&digests] {
            const std::string block(4096, 'x');
            unsigned char md[EVP_MAX_MD_SIZE];
            for (;;) {
              EVP_Digest(block.data(), block.size(), md, nullptr, EVP_sha256(), nullptr);
              digests.fetch_add(1);
            }
          }).detach();
        }
        while (digests.load() < 1000) std::this_thread::yield();
        end_process(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace corbelwick::shell
