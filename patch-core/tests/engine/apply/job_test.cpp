/*
 * Pins the lower-case text phase_name gives for five job phases and the number 4 behind Removing,
 * so renaming or renumbering them fails here.
 */
#include "engine/job.hpp"

#include <gtest/gtest.h>

namespace corbelwick {
namespace {

TEST(JobTest, PhaseNames) {
  EXPECT_EQ(phase_name(JobPhase::Downloading), "downloading");
  EXPECT_EQ(phase_name(JobPhase::Assembling), "assembling");
  EXPECT_EQ(phase_name(JobPhase::Committing), "committing");
  EXPECT_EQ(phase_name(JobPhase::Verifying), "verifying");
  EXPECT_EQ(phase_name(JobPhase::Removing), "removing");
  EXPECT_EQ(static_cast<int>(JobPhase::Removing), 4);
}

}  // namespace
}  // namespace corbelwick
