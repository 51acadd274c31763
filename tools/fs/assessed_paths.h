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
// goes ahead.
//
// Whether the assessment judged the call to act outside the workspace is kept as well: a write that was
// not asked about as one outside must not change a file that has gained a second name (a hard link to
// somewhere else) since. Safe from any thread.

#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "tools/fs/workspace_path.h"

namespace tolvar::tools::fs {

/// The path an invocation acts on.
struct InvokePath {
  /// The path resolved again for the invocation.
  ResolvedPath resolved{};
  /// The assessment found the call to act outside the workspace (so the decision asked about that).
  /// False without an assessment.
  bool assessed_outside = false;
};

class AssessedPaths {
 public:
  /// Remembers that the path text `text` was assessed as `resolved`, and whether the assessment counted
  /// the call as outside the workspace (`outside_workspace` of its ToolAssessment).
  void remember(std::string_view text, const ResolvedPath& resolved, bool outside_workspace);

  /// Resolves `text` for the invocation and checks it against the assessment of the same text (which is
  /// then forgotten). Fails with the message above when the two differ.
  [[nodiscard]] std::expected<InvokePath, std::string> resolve_for_invoke(
      std::span<const std::filesystem::path> roots, std::string_view text);

 private:
  struct Entry {
    std::string text;
    ResolvedPath resolved;
    bool outside_workspace = false;
  };

  // Calls of one run are few; the oldest assessments (of calls that were denied and never invoked) go
  // first when there are more.
  static constexpr std::size_t kCapacity = 256;

  std::mutex m_mutex;
  std::deque<Entry> m_entries;
};

}  // namespace tolvar::tools::fs
