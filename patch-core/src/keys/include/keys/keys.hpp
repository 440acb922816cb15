#pragma once
// The publishing keys compiled into the program.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "format/error.hpp"

namespace corbelwick {

using KeyBytes = std::array<std::uint8_t, 32>;

struct VerifyingKey {
  KeyBytes bytes{};  // the compressed point A exactly as published
};

// Ordered by the id's bytes; lookups compare the whole id exactly.
using TrustedKeys = std::map<std::string, VerifyingKey, std::less<>>;

// First 8 lower-case hex digits of SHA-256(key).
std::string key_id(const KeyBytes& key);

// Strict standard Base64 with canonical "=" padding; the error is a description of the fault.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

// True when the 32 bytes decompress to a point of the Ed25519 curve.
bool is_curve_point(const KeyBytes& key);

// A fatal problem with the compiled-in keys file: the message, and for an id mismatch both ids.
struct KeyFileError {
  std::string message;  // "keys/trusted.json parses", "... holds valid ed25519 keys", "...: key id X does not match its key"
  std::string detail;   // the reader's text, the Malformed error's developer form, or "computed X, file says Y"
};

// Builds the map from a keys file text; used by load_trusted_keys and by tests.
std::expected<TrustedKeys, KeyFileError> trusted_keys_from_text(std::string_view text);

// The map of a keys file text; on failure writes the message and its detail to stderr and
// exits with code 101, as a fatal error does.
TrustedKeys trusted_keys_or_exit(std::string_view text);

// Reads the compiled-in keys file. Every failure stops the program with its message.
TrustedKeys load_trusted_keys();

}  // namespace corbelwick
