/*
 * Turns a channel name into a checked plan, in an order that matters: the channel pointer is
 * fetched and its signature verified, its fields are compared with the request and the install
 * record, then the manifest it names is fetched, matched to the signed length and hash, and
 * planned against the installed state. The first failure ends the run with its error. Only the
 * pointer and the manifest are fetched here, not the chunks of the plan.
 */
#include "engine/prepare.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "engine/journal.hpp"
#include "engine/state.hpp"
#include "keys/signature.hpp"
#include "keys/version.hpp"
#include "paths/paths.hpp"
#include "sha256.hpp"

namespace corbelwick {

Result<PreparedUpdate> prepare_update(Store& store, const TrustedKeys& trusted, std::string_view channel,
                                      std::string_view launcher_version, const std::optional<platform::Dir>& root) {
  // Runs before load_installed, so the record and the plan below start from the state that
  // recovery leaves.
  if (root) {
    if (auto r = recover_journal(*root); !r) return fail(r.error());
  }

  GetOptions channel_get;
  channel_get.max_size = kChannelFileMaxBytes;
  auto channel_file = store.get(channel_key(channel, kPlatform), channel_get);
  if (!channel_file) return fail(channel_file.error());

  auto envelope = read_envelope(*channel_file);
  if (!envelope) return fail(PatchError::malformed("channel pointer: " + envelope.error()));
  if (envelope->schema != kChannelSchema) {
    return fail(PatchError::malformed("unknown channel schema " + envelope->schema));
  }

  // The signature is checked over the payload, not the envelope, so keyId only picks among the
  // keys the caller trusts and proves nothing by itself.
  const auto key = trusted.find(envelope->keyId);
  if (key == trusted.end()) {
    return fail(PatchError::untrusted("signed by key " + envelope->keyId + ", which this launcher does not trust"));
  }
  auto payload = decode_base64_strict(envelope->payload);
  if (!payload) return fail(PatchError::malformed("pointer payload: " + payload.error()));
  auto sig = decode_base64_strict(envelope->sig);
  if (!sig) return fail(PatchError::malformed("pointer signature: " + sig.error()));
  // The fixed-size span below has undefined behaviour for any other length, so this check must
  // come first.
  if (sig->size() != 64) return fail(PatchError::malformed("pointer signature: not 64 bytes"));
  const std::span<const std::uint8_t, 64> sig_bytes(reinterpret_cast<const std::uint8_t*>(sig->data()), 64);
  if (!verify_pointer_signature(key->second, *payload, sig_bytes)) {
    return fail(PatchError::untrusted("the channel pointer's signature does not verify"));
  }

  // Read from the very bytes that were verified, never from a re-serialised copy.
  auto pointer = read_pointer(*payload);
  if (!pointer) return fail(PatchError::malformed("pointer: " + pointer.error()));
  if (pointer->schema != kPointerSchema) {
    return fail(PatchError::malformed("unknown pointer schema " + pointer->schema));
  }
  if (pointer->manifestKey != manifest_key(pointer->platform, pointer->buildId)) {
    return fail(PatchError::malformed("pointer manifestKey does not match its platform and build"));
  }
  // A valid signature is not enough here: a pointer signed for another channel or platform would
  // verify too.
  if (pointer->channel != channel || pointer->platform != kPlatform) {
    return fail(PatchError::untrusted("pointer is for " + pointer->channel + " " + pointer->platform + ", not " +
                                      std::string(channel) + " " + std::string(kPlatform)));
  }

  auto state = load_installed(root);
  if (!state) return fail(state.error());
  std::optional<Installed> installed;
  if (*state) installed = (*state)->record;  // a copy: the state goes on to the plan
  // Sequence numbers are compared only within one channel. With seq 12 installed, 11 is refused,
  // while 12 passes, so the same build can be planned again.
  if (installed && installed->channel == pointer->channel && pointer->seq < installed->seq) {
    return fail(PatchError::untrusted("the store offers seq " + std::to_string(pointer->seq) +
                                      " but this install already saw seq " + std::to_string(installed->seq)));
  }

  auto ours = parse_launcher_version(launcher_version);
  if (!ours) return fail(ours.error());
  auto needed = parse_min_launcher(pointer->minLauncher);
  if (!needed) return fail(needed.error());
  // Settled before the manifest is fetched, so a launcher that is too old stops after reading the
  // pointer alone.
  if (*ours < *needed) {
    return fail(PatchError::refused("this build needs launcher " + to_string(*needed) + " or newer (this is " +
                                    to_string(*ours) + "); update the launcher first"));
  }

  // The signed length bounds what is read, and the time the get may take.
  GetOptions manifest_get;
  manifest_get.known_size = pointer->manifestBytes;
  auto manifest_bytes = store.get(pointer->manifestKey, manifest_get);
  if (!manifest_bytes) return fail(manifest_bytes.error());
  // Length first: a wrong length needs no hashing.
  if (manifest_bytes->size() != pointer->manifestBytes || sha256_hex(*manifest_bytes) != pointer->manifestSha256) {
    return fail(PatchError::untrusted(pointer->manifestKey + " does not match its signed pointer"));
  }
  auto manifest = parse_manifest(*manifest_bytes);
  if (!manifest) return fail(manifest.error());
  if (auto r = validate_manifest(*manifest, pointer->buildId); !r) return fail(r.error());

  auto plan = plan_update(root, *state, manifest->files, {});
  if (!plan) return fail(plan.error());

  // A matching build is not enough: a single entry in stage, chmod or deletes makes this false. It
  // is computed before the return, which moves from pointer, plan and installed.
  const bool up_to_date = is_same_build(installed, pointer->buildId, pointer->manifestSha256) && plan->stage.empty() &&
                          plan->chmod.empty() && plan->deletes.empty();
  return PreparedUpdate{std::move(*pointer),       std::move(*manifest), std::move(*manifest_bytes),
                        std::move(*plan),          std::move(installed), up_to_date};
}

}  // namespace corbelwick
