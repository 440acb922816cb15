/*
 * Checks how version texts are parsed, written back and ordered, and when an installed record
 * matches a given build id and digest. The ordering tests build their operands with v, so they
 * depend on the parser accepting those texts first. The wrappers for the launcher version and
 * minLauncher are held against the plain parser's own reason for the same text. The last test uses
 * no versions at all, only a record filled in by hand.
 */
#include "keys/version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corbelwick {
namespace {

Version v(std::string_view text) {
  auto parsed = parse_version(text);
  // A bad literal is recorded as a failure without ending the test, because the ASSERT macros need
  // a void function; the caller goes on with a default Version.
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  return parsed.value_or(Version{});
}

TEST(ParseVersion, AcceptsSemVerAndWritesItBack) {
  // The major 18446744073709551615 is 2^64 - 1, the largest that fits 64 bits; one more is among
  // the refused texts below.
  for (const char* text : {"0.0.0", "0.2.1", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0-alpha+001", "1.0.0+20130313144700",
                           "1.0.0-beta+exp.sha.5114f85", "1.0.0+21AF26D3----117B344092BD", "0.2.1+5",
                           "18446744073709551615.0.0", "1.2.3----RC-SNAPSHOT.12.9.1--.12+788"}) {
    const auto parsed = parse_version(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(to_string(*parsed), text);
  }
  const Version full = v("1.2.3-rc.1+build.5");
  EXPECT_EQ(full.major, 1u);
  EXPECT_EQ(full.minor, 2u);
  EXPECT_EQ(full.patch, 3u);
  EXPECT_EQ(full.pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(full.build, (std::vector<std::string>{"build", "5"}));
}

TEST(ParseVersion, RefusesWhatIsNotSemVer) {
  for (const char* text : {"", " ", "v1.0.0", "1.0.0 ", " 1.0.0", "1.0", "1", "1.0.0.0", "01.0.0", "1.01.0", "1.0.01",
                           "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-rc..1", "1.0.0-rc.", "1.0.0+a..b", "1.0.0+a.",
                           "1.0.0-rc_1", "1.0.0+a+b", "1.0.0-é", "1..0", ".1.0.0", "a.b.c", "-1.0.0", "1.0.0\n",
                           "18446744073709551616.0.0", "1.0.0-rc.1 +5"}) {
    const auto parsed = parse_version(text);
    EXPECT_FALSE(parsed.has_value()) << "'" << text << "' parsed";
    // Reading the error of a result that holds a value is undefined, so the reason is looked at
    // only after a refusal.
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
    }
  }
  // Leading zeros are allowed in build metadata only.
  EXPECT_TRUE(parse_version("1.0.0+001").has_value());
}

TEST(ParseVersion, WrapsTheFaultForItsField) {
  const auto launcher = parse_launcher_version("v0.2.1");
  ASSERT_FALSE(launcher.has_value());
  const auto reason = parse_version("v0.2.1").error();
  // The reason comes from the plain parser, so rewording it does not break this test, while losing
  // the field prefix does.
  EXPECT_EQ(launcher.error(), PatchError::malformed("launcher version: " + reason));
  const auto min = parse_min_launcher("");
  ASSERT_FALSE(min.has_value());
  EXPECT_EQ(min.error(), PatchError::malformed("minLauncher: " + parse_version("").error()));
  EXPECT_EQ(parse_min_launcher("0.2.1-rc.1").value(), v("0.2.1-rc.1"));
}

TEST(VersionOrder, SemVerPrecedenceThenBuildPart) {
  // Each strictly below the next.
  const std::vector<std::string> ascending = {
      "0.2.0", "0.2.1-alpha", "0.2.1-alpha.1", "0.2.1-alpha.beta", "0.2.1-beta", "0.2.1-beta.2", "0.2.1-beta.11",
      "0.2.1-rc.1", "0.2.1-rc.1+5", "0.2.1", "0.2.1+4", "0.2.1+5", "0.2.1+5.1", "0.2.1+a", "0.2.2", "0.10.0",
      "1.0.0-0", "1.0.0-1", "1.0.0-9", "1.0.0-10", "1.0.0-A", "1.0.0-a", "1.0.0", "2.0.0", "2.1.0", "2.1.1",
      "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // The positions give the expected order for every pair in both directions: 0.2.1-beta.11 at
      // 6 must rank above 0.2.1-beta.2 at 5, and the reverse must come out as less.
      const auto order = v(ascending[i]) <=> v(ascending[j]);
      EXPECT_EQ(order, i <=> j) << ascending[i] << " vs " << ascending[j];
      EXPECT_EQ(v(ascending[i]) == v(ascending[j]), i == j);
    }
  }
}

TEST(VersionOrder, BuildPartsThatDifferOnlyInSpellingStayDistinct) {
  // Numerically equal build identifiers still give a strict, consistent order.
  const Version a = v("1.0.0+01"), b = v("1.0.0+1");
  EXPECT_NE(a, b);
  EXPECT_TRUE((a <=> b) != 0);
  EXPECT_NE(a < b, b < a);
  // Numeric build parts compare by value; as text, 10 would come before 2.
  EXPECT_EQ(v("1.0.0+2") <=> v("1.0.0+10"), std::strong_ordering::less);
}

TEST(VersionOrder, MinimumLauncherRule) {
  // The launcher is too old when it ranks below minLauncher.
  struct Case {
    const char* min;
    bool refused;
  };
  const Version launcher = v("0.2.1");
  // For launcher 0.2.1, a minimum of 0.2.1-rc.1 passes because a pre-release ranks below its
  // release, while 0.2.1+5 refuses it because a build part ranks above having none.
  for (const Case& c : std::vector<Case>{{"0.2.1", false}, {"0.2.1-rc.1", false}, {"0.2.0", false}, {"0.2.2", true},
                                         {"0.2.1+5", true}, {"1.0.0-alpha", true}}) {
    EXPECT_EQ(launcher < v(c.min), c.refused) << c.min;
  }
}

TEST(IsSameBuild, NeedsRecordBuildAndDigestExactly) {
  Installed record;
  record.buildId = "b42";
  record.manifestSha256 = std::string(64, 'a');
  const std::optional<Installed> installed = record;
  EXPECT_TRUE(is_same_build(installed, "b42", std::string(64, 'a')));
  EXPECT_FALSE(is_same_build(std::nullopt, "b42", std::string(64, 'a')));
  // Both values must match character for character: a change of letter case, a digest one
  // character short and an id that is only a prefix each make a different build.
  EXPECT_FALSE(is_same_build(installed, "B42", std::string(64, 'a')));
  EXPECT_FALSE(is_same_build(installed, "b42", std::string(64, 'A')));
  EXPECT_FALSE(is_same_build(installed, "b42", std::string(63, 'a')));
  EXPECT_FALSE(is_same_build(installed, "b4", std::string(64, 'a')));
}

}  // namespace
}  // namespace corbelwick
