#pragma once
// The test fault injector of the file operations, shared by the sources that carry them out.

#include <filesystem>
#include <optional>

#include "platform/files.hpp"

namespace corbelwick::platform::detail {

// The error the test injector chose for this operation, if one is set and it chose one.
std::optional<SysError> injected_fault(testing::FileOp op, const std::filesystem::path& path,
                                       const std::filesystem::path* target);

}  // namespace corbelwick::platform::detail
