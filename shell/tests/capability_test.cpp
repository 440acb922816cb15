/*
 * Checks that the core command names are unique and carry their family's prefix, and that a shell
 * command passes only when a capability names both it and the window.
 */
#include "shell/capability.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corbelwick::shell {
namespace {

TEST(CoreCommands, FamiliesAreDistinctAndNamedByFamily) {
  std::set<std::string> seen;
  for (const auto& family : core_command_families()) {
    for (const auto name : family.commands) {
      EXPECT_TRUE(name.starts_with(std::string(family.name) + ":")) << name;
      EXPECT_TRUE(seen.insert(std::string(name)).second) << "twice: " << name;
    }
  }
  // With duplicates ruled out above, equal sizes show that the default list is as long as all
  // families together.
  EXPECT_EQ(seen.size(), core_default_commands().size());
}

TEST(CheckShellCommand, AllowsOnlyNamedCommandsInNamedWindows) {
  const std::vector<Capability> caps{{"default", {"main"}, {"event:listen", "dialog:open"}}};
  EXPECT_TRUE(check_shell_command(caps, "main", "event:listen"));
  EXPECT_TRUE(check_shell_command(caps, "main", "dialog:open"));

  const auto save = check_shell_command(caps, "main", "dialog:save");
  // Ends the test if the command was allowed, since there would then be no error text to compare.
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), "shell command dialog:save is not allowed in window main");
  EXPECT_FALSE(check_shell_command(caps, "other", "event:listen"));
  EXPECT_FALSE(check_shell_command(caps, "Main", "event:listen"));  // labels match exactly
  EXPECT_FALSE(check_shell_command({}, "main", "event:listen"));
}

}  // namespace
}  // namespace corbelwick::shell
