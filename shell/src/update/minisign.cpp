/*
 * Reads minisign public keys and signatures and checks data against them with OpenSSL's Ed25519.
 * The parsers split the text into lines, decode the Base64 ones to an exact length and copy the
 * fields out at fixed offsets; they prove nothing by themselves. Verification takes both parsed
 * results and checks two signatures, one over the data and one over the first signature plus the
 * trusted comment. Failures come back as error text, and no state is kept between calls.
 */
#include "shell/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "keys/keys.hpp"

namespace corbelwick::shell::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Splits on line feeds; a carriage return before a line feed belongs to the line break. A final
// line break is optional; anything after the wanted lines must be empty.
std::expected<std::vector<std::string_view>, std::string> lines_of(std::string_view text, std::size_t wanted,
                                                                   std::string_view what) {
  // These are views into the text passed in, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty() && lines.size() < wanted) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (lines.size() < wanted)
    return std::unexpected(std::string(what) + " has " + std::to_string(lines.size()) + " lines, not " +
                           std::to_string(wanted));
  // Further line breaks are let through, so "a\nb\n\n" still passes as two lines, while a space or
  // a letter after them is an error.
  if (text.find_first_not_of("\r\n") != std::string_view::npos)
    return std::unexpected(std::string(what) + " has more than " + std::to_string(wanted) + " lines");
  return lines;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_line(std::string_view line, std::string_view what) {
  auto bytes = decode_base64_strict(line);
  if (!bytes) return std::unexpected(std::string(what) + " is not Base64: " + bytes.error());
  // The exact length keeps the copy below and the callers' fixed offsets in bounds.
  if (bytes->size() != N)
    return std::unexpected(std::string(what) + " holds " + std::to_string(bytes->size()) + " bytes, not " +
                           std::to_string(N));
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), bytes->data(), N);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// False covers both a signature that does not match and a failure inside OpenSSL; the caller
// cannot tell them apart.
bool ed25519_verify(const PublicKey& key, const std::array<std::uint8_t, 64>& sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 does its own hashing, so no digest is named and the message goes in whole, in a single
  // call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // An error can give a negative result, so it is compared with 1 instead of being taken as a
  // truth value.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace

// Prints the last byte first, as for a little-endian number: the bytes 01 02 03 04 05 06 07 08
// give 0807060504030201.
std::string key_id_text(const KeyId& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += digits[*it >> 4];
    out += digits[*it & 0xF];
  }
  return out;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text, 2, "the public key file");
  if (!lines) return std::unexpected(lines.error());
  if (!(*lines)[0].starts_with(untrusted_prefix))
    return std::unexpected(std::string("the public key file does not start with \"untrusted comment: \""));
  // Two bytes of algorithm, eight of key id and 32 of key make 42.
  auto raw = decode_line<42>((*lines)[1], "the public key line");
  if (!raw) return std::unexpected(raw.error());
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Takes the whole two-line key file wrapped in Base64 once more, so the key line inside it is
// decoded a second time.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text) {
  auto file = decode_base64_strict(text);
  if (!file) return std::unexpected("the public key is not Base64: " + file.error());
  return parse_public_key_file(*file);
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto lines = lines_of(text, 4, "the signature file");
  if (!lines) return std::unexpected(lines.error());
  const auto& l = *lines;
  if (!l[0].starts_with(untrusted_prefix))
    return std::unexpected(std::string("the signature file does not start with \"untrusted comment: \""));
  // Laid out like the key line, with a 64-byte signature in place of the key: 2 + 8 + 64 = 74.
  auto raw = decode_line<74>(l[1], "the signature line");
  if (!raw) return std::unexpected(raw.error());
  Signature sig;
  // Only the case of the second letter tells the two apart: "ED" signs the BLAKE2b-512 digest of
  // the data, "Ed" the data itself.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    sig.prehashed = false;
  else
    return std::unexpected(std::string("the signature's algorithm is neither \"Ed\" nor \"ED\""));
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!l[2].starts_with(trusted_prefix))
    return std::unexpected(std::string("the signature file's third line is not a \"trusted comment: \" line"));
  // Kept without its prefix, because the global signature covers only the text after it. Trimming
  // or changing that text here would make verify fail.
  sig.trusted_comment = std::string(l[2].substr(trusted_prefix.size()));
  auto global = decode_line<64>(l[3], "the global signature line");
  if (!global) return std::unexpected(global.error());
  sig.global_signature = *global;
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (signature.key_id != key.key_id)
    return std::unexpected("the signature was made with key " + key_id_text(signature.key_id) + ", not with key " +
                           key_id_text(key.key_id));
  bool ok = false;
  if (signature.prehashed) {
    auto digest = blake2b512(data);
    if (!digest) return std::unexpected(digest.error());
    ok = ed25519_verify(key, signature.signature, *digest);
  } else {
    ok = ed25519_verify(key, signature.signature, data);
  }
  if (!ok) return std::unexpected(std::string("the signature does not match the data"));
  // The global signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this one signature. Until this check passes, the trusted comment is merely parsed
  // text.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (!ed25519_verify(key, signature.global_signature, global_message))
    return std::unexpected(std::string("the signature of the trusted comment does not match"));
  return {};
}

}  // namespace corbelwick::shell::minisign
