#pragma once
// The vault file on disk: reading it without following links, and replacing it whole so that neither a
// crash nor a second writer (another thread, another instance of the program) can leave it damaged.
//
// A writer takes an exclusive lock on the vault's folder (flock on the folder itself, so no lock file is
// needed), writes the new text into a temporary file of its own beside the vault ("secrets.XXXXXX.tmp",
// mode 0600, created exclusively), flushes it to the disk, renames it over the vault and flushes the
// folder. A reader of the old file sees the old text or the new one, never a mixture. The lock is held
// across whatever the writer reads first, so read-change-write sequences of two writers do not
// interleave.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/file_descriptor.h"

namespace tolvar::secrets {

/// A vault holds a few short keys; a larger file is refused before it is read into memory.
inline constexpr std::uint64_t kMaxVaultFileBytes = 16u << 20;

/// True when `path` names a regular file (following a link there, as the vault's state does).
[[nodiscard]] bool names_regular_file(const std::filesystem::path& path);

/// The file's bytes. A link at `path` is not followed (it fails with ELOOP). Fails with the text of the
/// operating system's error, "not a regular file", or "the file is larger than 16 MiB".
[[nodiscard]] std::expected<std::string, std::string> read_vault_text(const std::filesystem::path& path);

/// An exclusive lock on a folder, held until the object goes. Blocks until the lock is free.
class FolderLock {
 public:
  /// Locks `folder`, which must exist. Fails with errno.
  [[nodiscard]] static std::expected<FolderLock, int> acquire(const std::filesystem::path& folder);
  int fd() const { return m_folder.get(); }

 private:
  explicit FolderLock(base::UniqueFd folder) : m_folder(std::move(folder)) {}
  base::UniqueFd m_folder;  // closing it releases the lock
};

/// Whether an existing entry at the destination is replaced.
enum class Replace { Yes, No };

/// Writes `text` as the file `path`, whose folder `lock` holds, through a new temporary file as above;
/// temporary files that earlier writers left behind (ended mid-write) are removed first.
/// With Replace::No anything already at `path` (a file, a link, a folder) is left alone and the write
/// fails with EEXIST. Fails with errno; the temporary file is removed on every failure.
[[nodiscard]] std::expected<void, int> replace_file(const FolderLock& lock, const std::filesystem::path& path,
                                                    std::string_view text, Replace replace);

}  // namespace tolvar::secrets
