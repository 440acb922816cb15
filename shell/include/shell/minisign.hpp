#pragma once
// minisign public keys and signature files, and the check of a signature against a key: the
// prehashed form ("ED", Ed25519 over the BLAKE2b-512 of the data) and the legacy form ("Ed",
// Ed25519 over the data itself), with the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corbelwick::shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the data's BLAKE2b-512 is signed, not the data
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted_comment
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits, last byte first.
std::string key_id_text(const KeyId& id);

// A public key file: an untrusted comment line, then the Base64 key line.
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);
// The form the application configuration holds: Base64 of a whole public key file.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text);

// A signature file: untrusted comment, signature line, trusted comment, global signature line.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Proves `data` against `signature` by `key`: key ids match, the data's signature and the global
// signature both verify. The error says which test failed.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace corbelwick::shell::minisign
