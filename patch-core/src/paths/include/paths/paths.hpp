#pragma once
// The one gate for relative paths taken from a manifest, a journal or the store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/error.hpp"
#include "format/records.hpp"

namespace corbelwick {

// nullopt when the path is acceptable, else the text of the first rule it breaks.
std::optional<std::string> check_rel_path(std::string_view rel);

// base joined with each "/"-separated segment, or Malformed "{rel}: {rule}".
Result<std::filesystem::path> safe_join(const std::filesystem::path& base, std::string_view rel);

// Platform, build id, path rules and content rules of a manifest against its pointer's build id.
Status validate_manifest(const Manifest& manifest, std::string_view pointer_build_id);

// True for 64 lower-case hexadecimal digits: the only chunk ids that may name a file. Ids from
// an installed manifest copy are not validated again, so every cache path checks this first.
bool is_chunk_id(std::string_view id);

// True when `launch_path` is a file of the build or a folder above one.
bool launch_target_in_build(const std::vector<FileEntry>& files, std::string_view launch_path);

}  // namespace corbelwick
