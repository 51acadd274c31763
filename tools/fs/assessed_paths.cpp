/*
 * Keeps a bounded, mutex-guarded list of assessed paths, with at most one entry per path text.
 * Assessment adds an entry; invocation takes it out, resolves the text again and refuses if the
 * two paths differ.
 */
#include "tools/fs/assessed_paths.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace tolvar::tools::fs {

void AssessedPaths::remember(std::string_view text, const ResolvedPath& resolved, bool outside_workspace) {
  std::lock_guard lock(m_mutex);
  auto same = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const Entry& entry) { return entry.text == text; });
  // Erasing first lets a repeated text move to the back as the newest, without pushing out another
  // entry at full capacity.
  if (same != m_entries.end()) m_entries.erase(same);
  if (m_entries.size() >= kCapacity) m_entries.pop_front();
  m_entries.push_back(Entry{std::string(text), resolved, outside_workspace});
}

std::expected<InvokePath, std::string> AssessedPaths::resolve_for_invoke(
    std::span<const std::filesystem::path> roots, std::string_view text) {
  // Moved out under the lock, so that resolving the path below does not hold up other threads.
  std::optional<Entry> assessed;
  {
    std::lock_guard lock(m_mutex);
    auto same = std::find_if(m_entries.begin(), m_entries.end(),
                             [&](const Entry& entry) { return entry.text == text; });
    if (same != m_entries.end()) {
      assessed = std::move(*same);
      m_entries.erase(same);
    }
  }
  ResolvedPath now = resolve_tool_path(roots, text);
  if (assessed && assessed->resolved.path.native() != now.path.native())
    return std::unexpected(fmt::format(
        "`path` resolved to {} when the call was assessed but now resolves to {}; nothing was done",
        path_text(assessed->resolved.path), path_text(now.path)));
  return InvokePath{std::move(now), assessed && assessed->outside_workspace};
}

}  // namespace tolvar::tools::fs
