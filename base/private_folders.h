#pragma once
// Creating the folders that hold the user's own data (the history, the key vault) private to the user.

#include <expected>
#include <filesystem>

namespace tolvar::base {

/// Creates `folder` and every missing folder above it with mode 0700; folders that exist are left as
/// they are. Fails with the errno of the first folder that could not be made (ENOTDIR where something
/// other than a folder stands in the way).
[[nodiscard]] std::expected<void, int> create_private_folders(const std::filesystem::path& folder);

}  // namespace tolvar::base
