#pragma once
// The signature of a channel file: pure Ed25519 over the decoded pointer bytes.

#include <cstdint>
#include <span>
#include <string_view>

#include "keys/keys.hpp"

namespace corbelwick {

// True when `sig` (R then S) is a valid Ed25519 signature of `message` by `key`. S must be
// below the group order; R is compared as bytes and never decoded; no small-order or cofactor
// test is made on R or A.
bool verify_pointer_signature(const VerifyingKey& key, std::string_view message, std::span<const std::uint8_t, 64> sig);

}  // namespace corbelwick
