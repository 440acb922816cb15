#pragma once
// Test-only: a minisign key pair made at test time with Debian's minisign command, and
// signatures made with it, so that no secret key lives in the repository.

#include <filesystem>
#include <string>
#include <string_view>

namespace corbelwick::test {

class MinisignKey {
 public:
  // Makes a key pair without a password in `folder` (which must exist).
  explicit MinisignKey(std::filesystem::path folder);

  [[nodiscard]] bool ok() const { return ok_; }
  // The public key file's text, and its Base64 as the application configuration holds it.
  [[nodiscard]] const std::string& public_key_file() const { return public_file_; }
  [[nodiscard]] std::string public_key_base64() const;

  // The text of the signature file of `data`: prehashed by default, the legacy form on request.
  // Empty when minisign fails.
  [[nodiscard]] std::string sign(std::string_view data, bool legacy = false,
                                 std::string_view trusted_comment = "timestamp:1765972800") const;

 private:
  std::filesystem::path folder_;
  std::string public_file_;
  bool ok_ = false;
};

}  // namespace corbelwick::test
