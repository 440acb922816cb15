#pragma once
// The shell's self-update service: reads the update feed, compares the offered version with the
// running one, downloads the package, proves its minisign signature against the configured
// public key, puts it in place of the program file and restarts the program.
//
// The feed is one JSON document (see the README):
//   {"version": "0.3.0", "notes": "...", "pub_date": "2026-12-17T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../corbelwick", "signature": "<.minisig text>"}}}
// Here the package is the new program file itself. Its signed trusted comment names its version
// and platform ("corbelwick 0.3.0 linux-x86_64"), so a signature cannot be offered again for
// another version or another platform's build.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context.hpp"

namespace corbelwick::platform {
class Clock;
class HttpClient;
}

namespace corbelwick::shell {

// This build's key under "platforms" in the feed.
inline constexpr std::string_view update_target = "linux-x86_64";

struct UpdateOffer {
  std::string version;  // as the feed writes it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // the text of the package's minisign signature file
};

// The refusal of an install while another one runs in this process.
inline constexpr std::string_view update_install_running = "Wait for the launcher update to finish";

// This process's one install slot, held from the start of download_and_install (or from claim,
// for an install that reads the feed first) until dropped. Keep it through the restart: an
// install started meanwhile would be cut off by the restart halfway, its temporary file left
// behind.
class InstalledUpdate {
 public:
  // Takes the slot, refused with update_install_running while another install holds it.
  static std::expected<InstalledUpdate, std::string> claim();

  InstalledUpdate(InstalledUpdate&& other) noexcept;
  InstalledUpdate& operator=(InstalledUpdate&& other) noexcept;
  InstalledUpdate(const InstalledUpdate&) = delete;
  InstalledUpdate& operator=(const InstalledUpdate&) = delete;
  ~InstalledUpdate();

 private:
  InstalledUpdate() = default;
  bool held_ = false;
};

// What a download may cost. A body over its cap is refused, at once when its declared length is
// already over it. A transfer that brings fewer than 1 KiB within the last 60 seconds fails, and
// so does one still running at its deadline, which grows with the cap.
struct UpdaterLimits {
  std::uint64_t max_feed_bytes = 1u << 20;
  std::uint64_t max_package_bytes = 512ull << 20;
};

// Asked by an install right before the new program file takes the old one's place: an error
// stops the install there, with that text, and the old program stays as it was.
using BeforeReplace = std::function<std::expected<void, std::string>()>;

class Updater {
 public:
  // `program` is the file to replace; empty means this process's own program file. The HTTP
  // client is set up here, one for the updater and its copies; failing that, its text.
  static std::expected<Updater, std::string> build(const UpdaterConfig& config, std::string_view current_version,
                                                   std::filesystem::path program = {}, std::string user_agent = {},
                                                   UpdaterLimits limits = {},
                                                   std::shared_ptr<platform::Clock> clock = nullptr);

  // None when the feed offers no version newer than the running one. Endpoints are tried in
  // order; the last one's error is the answer when none gives a feed.
  std::expected<std::optional<UpdateOffer>, std::string> check() const;

  // Downloads the package whole, proves its signature (and that its trusted comment names the
  // offered version and update_target) and only then writes it to a new file beside the program
  // file, asks `before_replace` and renames it over that file; on any failure the old program
  // stays as it was. Temporary files that earlier installs left beside the program are removed
  // first. Refused with update_install_running while another install holds the slot.
  [[nodiscard]] std::expected<InstalledUpdate, std::string> download_and_install(
      const UpdateOffer& offer, const BeforeReplace& before_replace = {}) const;
  // The same in a slot claimed before, so that a second install asked for while the first still
  // reads the feed is refused at once; the slot comes back on success and is let go otherwise.
  [[nodiscard]] std::expected<InstalledUpdate, std::string> download_and_install(
      InstalledUpdate slot, const UpdateOffer& offer, const BeforeReplace& before_replace = {}) const;

  const std::filesystem::path& program() const { return program_; }

 private:
  Updater() = default;

  std::vector<std::string> endpoints_;
  std::string public_key_;
  std::string current_version_;
  std::filesystem::path program_;
  UpdaterLimits limits_;
  // Shared by the copies of this updater; safe to use from several threads.
  std::shared_ptr<platform::HttpClient> client_;
};

// Reads a feed document against the running version: none when it offers nothing newer.
std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view text,
                                                                        std::string_view current_version);

// Replaces this process with `program`, run with this process's own arguments; the instance lock
// is handed on. Returns only when that fails, with the reason.
std::string restart_program(const std::filesystem::path& program);

}  // namespace corbelwick::shell
