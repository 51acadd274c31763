/*
 * Works out where the application's data folder lies and creates it. resolve_data_folder gathers
 * the environment values, passes them to data_folder_path, which touches neither environment nor
 * disk, and then creates the result. Failures come back as texts ready to show.
 */
#include "storage/data_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/private_folders.h"

namespace tolvar::storage {
namespace {

// Keeps unset (nullopt) apart from set but empty. The view points into the environment itself, so
// it holds only until that variable is changed.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string> home_from_password_database() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The strings of the entry point into this buffer, so the home path is copied out before
  // returning. An entry too large for it makes the lookup fail, which gives nullopt.
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> data_folder_path(std::optional<std::string_view> xdg_data_home,
                                                      std::optional<std::string_view> home) {
  // The emptiness test must come first, since front() on an empty view is undefined.
  if (xdg_data_home && !xdg_data_home->empty() && xdg_data_home->front() == '/')
    return std::filesystem::path(*xdg_data_home) / kDataFolderName;
  if (home && !home->empty() && home->front() == '/')
    return std::filesystem::path(*home) / ".local" / "share" / kDataFolderName;
  return std::nullopt;
}

std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder) {
  auto created = base::create_private_folders(folder);
  if (!created)
    return std::unexpected(
        fmt::format("cannot create {}: {}", folder.string(), std::strerror(created.error())));
  return {};
}

std::expected<std::filesystem::path, std::string> resolve_data_folder() {
  // Declared out here because `home` may become a view of this string, which must live until
  // data_folder_path has run.
  std::optional<std::string> password_home;
  auto home = environment("HOME");
  // Only an unset HOME leads to the password database; an empty or relative one is passed on and
  // rejected by data_folder_path.
  if (!home) {
    password_home = home_from_password_database();
    if (password_home) home = *password_home;
  }
  auto folder = data_folder_path(environment("XDG_DATA_HOME"), home);
  if (!folder)
    return std::unexpected(
        std::string("cannot resolve the data folder: neither XDG_DATA_HOME nor HOME is set"));
  if (auto created = create_private_folders(*folder); !created)
    return std::unexpected(std::move(created).error());
  return *folder;
}

}  // namespace tolvar::storage
