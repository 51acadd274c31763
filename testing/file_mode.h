#pragma once
// The permission bits of a file, for tests that check who may read what they wrote.

#include <sys/stat.h>

#include <filesystem>

namespace tolvar::testing {

// The file's permission bits (e.g. 0600), or 0 when it cannot be read.
inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace tolvar::testing
