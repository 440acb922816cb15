#pragma once
// The channel check: which build the channel offers, proven against the trusted publishing
// keys, with its manifest fetched, checked and planned against the install folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/plan.hpp"
#include "engine/store.hpp"
#include "format/error.hpp"
#include "format/records.hpp"
#include "keys/keys.hpp"
#include "platform/beneath.hpp"

namespace corbelwick {

// The largest channel file taken. A channel file is one signed pointer, well under 1 KiB; this
// leaves room for hundreds of times that (fields a later publisher may add) while keeping the
// channel check's time bound near its fixed allowance: 256 KiB take 4 s at the floor rate.
inline constexpr std::uint64_t kChannelFileMaxBytes = 256 * 1024;

struct PreparedUpdate {
  Pointer pointer;
  Manifest manifest;
  std::string manifestBytes;  // the manifest exactly as fetched (gzip)
  Plan plan;                  // against the install folder, unrestricted
  std::optional<Installed> installed;
  bool upToDate = false;
};

// Finishes an interrupted commit, then fetches and verifies the channel file of `channel`,
// applies the pointer rules (schema, manifest key, channel and platform, no roll-back, minimum
// launcher version), fetches the manifest and checks it against the signed length and digest,
// validates it and plans the update against the install folder `root` (nullopt when it does not
// exist yet: nothing is installed), loading the install state once. Writes nothing else; cannot
// be stopped part-way.
Result<PreparedUpdate> prepare_update(Store& store, const TrustedKeys& trusted, std::string_view channel,
                                      std::string_view launcher_version, const std::optional<platform::Dir>& root);

}  // namespace corbelwick
