#pragma once
// The application's data folder, where the database (and the key vault) live:
// $XDG_DATA_HOME/com.ostrel.tolvaragent, else ~/.local/share/com.ostrel.tolvaragent. It holds the
// whole chat history, so it is created private to the user (mode 0700).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar::storage {

inline constexpr std::string_view kDataFolderName = "com.ostrel.tolvaragent";

/// The data folder for the given environment values: under `xdg_data_home` when it is an absolute
/// path (the XDG rule: a relative one is ignored), else under `home`/.local/share; nullopt when neither
/// gives an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> data_folder_path(
    std::optional<std::string_view> xdg_data_home, std::optional<std::string_view> home);

/// Creates `folder` and every missing folder above it with mode 0700; folders that exist are left as
/// they are. Fails with "cannot create {folder}: {reason}".
[[nodiscard]] std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder);

/// Resolves the data folder from XDG_DATA_HOME and HOME (the password database when HOME is unset) and
/// creates it. Fails with "cannot resolve the data folder: neither XDG_DATA_HOME nor HOME is set" or the
/// creation error.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_folder();

}  // namespace tolvar::storage
