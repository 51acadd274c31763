#pragma once
// What a file tool's assessment resolved a call's path to, kept until the call is invoked.
//
// The user approves a call for the path its assessment resolved (and the decision looked at whether that
// path is inside the workspace). The invocation resolves the path again, as it must; if a link changed in
// between, the second resolution can lead elsewhere, outside the roots even, where nobody agreed to go.
// So each file tool remembers the assessed resolution under the call's path text and the invocation
// refuses to act when its own resolution differs:
//
//   "`path` resolved to {} when the call was assessed but now resolves to {}; nothing was done"
//
// An invocation without an assessment before it (only tests do that) has nothing to compare with and
// goes ahead. Safe from any thread.

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tools/fs/workspace_path.h"

namespace tolvar::tools::fs {

class AssessedPaths {
 public:
  /// Remembers that the path text `text` was assessed as `resolved`.
  void remember(std::string_view text, const ResolvedPath& resolved);

  /// Resolves `text` for the invocation and checks it against the assessment of the same text (which is
  /// then forgotten). Fails with the message above when the two differ.
  [[nodiscard]] std::expected<ResolvedPath, std::string> resolve_for_invoke(
      std::span<const std::filesystem::path> roots, std::string_view text);

 private:
  // Calls of one run are few; the oldest assessments (of calls that were denied and never invoked) go
  // first when there are more.
  static constexpr std::size_t kCapacity = 256;

  std::mutex m_mutex;
  std::deque<std::pair<std::string, ResolvedPath>> m_entries;
};

}  // namespace tolvar::tools::fs
