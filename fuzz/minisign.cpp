// minisign signature files and public keys. A signature that parses is checked against the
// seeds' key over the seeds' data, so the proof itself runs on hostile values too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "shell/minisign.hpp"

using namespace corbelwick::shell;

namespace {

// fuzz/seeds/minisign/key.pub, which signed the seeds over kData.
constexpr std::string_view kKeyFile =
    "untrusted comment: minisign public key D4BA97E5D066AA87\n"
    "RWSHqmbQ5Ze61CBTzmFFxrTiIAglptpxck9IwhcntkzwFWvmc3IdMPWk\n";
constexpr std::string_view kData = "the package bytes\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corbelwick::fuzz::bytes_of(data, size);
  static const auto key = minisign::parse_public_key_file(kKeyFile);
  corbelwick::fuzz::require(key.has_value(), "the seeds' key parses");

  (void)minisign::parse_public_key_file(text);
  (void)minisign::parse_public_key_base64(text);
  if (auto signature = minisign::parse_signature(text)) {
    (void)minisign::key_id_text(signature->key_id);
    (void)minisign::verify(*key, *signature, kData);
  }
  return 0;
}
