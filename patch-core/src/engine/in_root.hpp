#pragma once
// The state and file helpers below an open install folder: every path is relative to it and
// resolved without passing through a link, so that nothing outside the folder is written or
// removed through a link put inside it. Messages show the folder's path joined with the
// relative one.

#include <optional>
#include <string>
#include <string_view>

#include "engine/durable.hpp"
#include "engine/state.hpp"
#include "format/error.hpp"
#include "staging.hpp"

namespace corbelwick::platform {
class Dir;
}

namespace corbelwick {

// Creates the missing folders above `rel`, replacing a link that stands where a folder belongs.
Status write_atomic(const platform::Dir& dir, std::string_view rel, std::string_view bytes,
                    RetryClock& clock = system_retry_clock(), FolderFlush folder = FolderFlush::Yes);
// A link at `to` is replaced, not followed.
Status rename_with_retry(const platform::Dir& dir, std::string_view from, std::string_view to,
                         RetryClock& clock = system_retry_clock());
// A regular file itself, not a link to one.
FileProbe probe_file_len(const platform::Dir& dir, std::string_view rel);

// ".corbelwick/" + name, ".corbelwick/staging/" + name: the state files relative to the root.
std::string state_rel(std::string_view name);
std::string staging_rel(std::string_view name);

Result<std::optional<InstalledState>> load_installed(const platform::Dir& root);

}  // namespace corbelwick
