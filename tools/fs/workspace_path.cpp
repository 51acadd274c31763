#include "tools/fs/workspace_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace tolvar::tools::fs {
namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one lookup before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

// The components of a slash-separated path, without empty ones and ".".
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The parent of an absolute path without "." or ".."; "/" is its own parent.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// "." dropped, ".." taking back the last component (nothing above the root or the start), separators
// collapsed. Keeps the text relative when it was.
std::string normalize_lexically(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> kept;
  for (std::string& part : components_of(path)) {
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) result.push_back('/');
    result.append(kept[i]);
  }
  return result;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// `resolved` followed by the components not looked up, applied lexically.
std::string append_lexically(std::string resolved, const std::deque<std::string>& pending) {
  for (const std::string& part : pending) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    resolved = join_path(resolved, part);
  }
  return resolved;
}

// Resolves the links of an absolute, normalised path one component at a time, as the kernel would, for
// as long as the components exist; what does not exist is appended as written. Unlike realpath, which
// fails for the whole path, a link whose target is missing is followed to that target: a file created
// through the link would appear there, so that is where the path leads.
std::string resolve_links(const std::string& absolute) {
  std::deque<std::string> pending;
  for (std::string& part : components_of(absolute))
    pending.push_back(std::move(part));
  std::string resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      resolved = parent_of(resolved);
      continue;
    }
    std::string candidate = join_path(resolved, part);
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) != 0) {
      // Missing, or beyond what may be looked at: the rest stays as written.
      pending.push_front(std::move(part));
      return append_lexically(std::move(resolved), pending);
    }
    if (!S_ISLNK(info.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    std::optional<std::string> target;
    if (++links <= kMaxLinks) target = read_link(candidate);
    if (!target) {
      // A link loop (or an unreadable link): left unresolved, so any later open of the path fails on it.
      pending.push_front(std::move(part));
      return append_lexically(std::move(resolved), pending);
    }
    std::vector<std::string> target_parts = components_of(*target);
    pending.insert(pending.begin(), std::make_move_iterator(target_parts.begin()),
                   std::make_move_iterator(target_parts.end()));
    // assign(1, '/') rather than = "/": g++ 12 warns falsely (-Wrestrict) about the latter here.
    if (target->front() == '/') resolved.assign(1, '/');
  }
  return resolved;
}

std::optional<std::string> current_folder() {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error || cwd.empty()) return std::nullopt;
  return cwd.native();
}

}  // namespace

std::vector<fs::path> absolutize_roots(std::span<const std::string> roots) {
  std::vector<fs::path> result;
  result.reserve(roots.size());
  for (const std::string& root : roots) {
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(root.c_str(), nullptr), &std::free);
    result.emplace_back(canonical ? std::string(canonical.get()) : root);
  }
  return result;
}

ResolvedPath resolve_tool_path(std::span<const fs::path> roots, std::string_view text) {
  const std::string_view trimmed = base::text::trim_white_space(text);
  std::string joined;
  if (!trimmed.empty() && trimmed.front() == '/') {
    joined = trimmed;
  } else if (!roots.empty()) {
    joined = trimmed.empty() ? roots.front().native() : join_path(roots.front().native(), trimmed);
  } else if (auto cwd = current_folder()) {
    joined = trimmed.empty() ? *cwd : join_path(*cwd, trimmed);
  } else {
    joined = trimmed;
  }

  std::string normalized = normalize_lexically(joined);
  if (normalized.empty() || normalized.front() != '/') {
    // Only a root given relative (one that could not be canonicalised) or an unreadable current folder
    // leads here; relative lookups go from the current folder, as the kernel's would.
    if (auto cwd = current_folder()) normalized = normalize_lexically(join_path(*cwd, normalized));
  }
  ResolvedPath result;
  result.path = normalized.empty() || normalized.front() != '/' ? normalized : resolve_links(normalized);
  result.inside = lies_under(result.path, roots);
  return result;
}

bool lies_under(const fs::path& path, std::span<const fs::path> roots) {
  const std::string& text = path.native();
  const bool absolute = !text.empty() && text.front() == '/';
  const std::vector<std::string> parts = components_of(text);
  for (const fs::path& root : roots) {
    const std::string& root_text = root.native();
    const bool root_absolute = !root_text.empty() && root_text.front() == '/';
    if (root_absolute != absolute) continue;
    const std::vector<std::string> root_parts = components_of(root_text);
    if (root_parts.size() > parts.size()) continue;
    bool covered = true;
    for (std::size_t i = 0; i < root_parts.size() && covered; ++i)
      covered = root_parts[i] == parts[i];
    if (covered) return true;
  }
  return false;
}

std::string path_text(const fs::path& path) {
  return base::text::decode_utf8_lossy(path.native());
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

ToolAssessment assess_read_path(std::string_view tool, const ResolvedPath& resolved) {
  ToolAssessment assessment;
  assessment.tool = std::string(tool);
  assessment.grant_key = path_text(resolved.path);
  assessment.outside_workspace = !resolved.inside;
  assessment.permission_class = records::PermissionClass::ReadOnly;
  return assessment;
}

ToolAssessment check_write_target(std::string_view tool, const ResolvedPath& resolved,
                                  std::uint64_t hard_links) {
  ToolAssessment assessment;
  assessment.tool = std::string(tool);
  assessment.permission_class = records::PermissionClass::Write;
  assessment.outside_workspace = !resolved.inside || hard_links > 1;
  if (!resolved.inside)
    assessment.hard_guard = fmt::format("write outside the workspace roots: {}", path_text(resolved.path));
  else if (hard_links > 1)
    assessment.hard_guard =
        fmt::format("write to a file with {} hard links, which may lie outside the workspace roots: {}",
                    hard_links, path_text(resolved.path));
  // "/" has no parent; every other path has one, so a grant covers the files of one folder.
  if (resolved.path.has_relative_path())
    assessment.grant_key = fmt::format("{}/", path_text(resolved.path.parent_path()));
  return assessment;
}

}  // namespace tolvar::tools::fs
