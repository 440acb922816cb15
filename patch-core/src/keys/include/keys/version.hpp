#pragma once
// Launcher versions (SemVer 2.0.0 text form) and the same-build test of the channel check.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/error.hpp"
#include "format/records.hpp"

namespace corbelwick {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, as written
  std::vector<std::string> build;  // build identifiers, as written

  friend bool operator==(const Version&, const Version&) = default;
  // Major, minor, patch; a pre-release below its release (SemVer precedence between
  // pre-releases); then no build part below any build part, build parts ordered like
  // pre-release identifiers with their text as the last tie-break. Total and consistent with ==.
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// The version or the parser's description of the fault.
std::expected<Version, std::string> parse_version(std::string_view text);

// Malformed "launcher version: {0}" / "minLauncher: {0}" on a fault.
Result<Version> parse_launcher_version(std::string_view text);
Result<Version> parse_min_launcher(std::string_view text);

// "1.2.3-rc.1+build.5"
std::string to_string(const Version& version);

// The install already holds this build: same build id and same manifest digest, byte for byte.
bool is_same_build(const std::optional<Installed>& installed, std::string_view buildId, std::string_view manifestSha256);

}  // namespace corbelwick
