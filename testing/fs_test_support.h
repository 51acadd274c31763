#pragma once
// Test support for the file tools: a temporary folder tree that removes itself, and small helpers to
// call a tool the way a run does.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/nofollow.h"
#include "tools/fs/workspace_path.h"
#include "tools/tool.h"

namespace tolvar::testing {

/// Where a TempTree lives: the system's temporary folder, or memory (/dev/shm, where there is one) for
/// trees whose building and removal would take long on a disk, such as thousands of nested folders.
enum class TempPlace { Disk, Memory };

/// A fresh folder under the system's temporary folder, by its canonical path, removed with all it holds
/// when the object goes.
class TempTree {
 public:
  explicit TempTree(TempPlace place = TempPlace::Disk) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    if (place == TempPlace::Memory && std::filesystem::is_directory("/dev/shm", error) &&
        ::access("/dev/shm", W_OK) == 0)
      base = "/dev/shm";
    std::string pattern = (base / "tolvar-tools-XXXXXX").native();
    const char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "mkdtemp failed";
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(pattern.c_str(), nullptr), &std::free);
    m_root = canonical ? std::filesystem::path(canonical.get()) : std::filesystem::path(pattern);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    std::error_code error;
    // Folders made unreadable by a test must be opened up again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_root, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(m_root.c_str(), 0755);
    std::filesystem::remove_all(m_root, error);
  }

  const std::filesystem::path& root() const { return m_root; }
  std::filesystem::path at(std::string_view relative) const { return m_root / relative; }

  /// Writes `content` to the file `relative`, making its folders.
  std::filesystem::path write(std::string_view relative, std::string_view content) const {
    const std::filesystem::path path = at(relative);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << path;
    return path;
  }

  std::filesystem::path mkdir(std::string_view relative) const {
    const std::filesystem::path path = at(relative);
    std::error_code error;
    std::filesystem::create_directories(path, error);
    EXPECT_FALSE(error) << error.message();
    return path;
  }

  /// A symbolic link at `relative` holding `target` as written.
  std::filesystem::path symlink(std::string_view relative, const std::filesystem::path& target) const {
    const std::filesystem::path path = at(relative);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << "symlink " << path;
    return path;
  }

  std::filesystem::path fifo(std::string_view relative) const {
    const std::filesystem::path path = at(relative);
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << "mkfifo " << path;
    return path;
  }

  /// The bytes of the file `relative`; "<missing>" when it cannot be read.
  std::string read(std::string_view relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  bool exists(std::string_view relative) const {
    struct stat info {};
    return ::lstat(at(relative).c_str(), &info) == 0;
  }

 private:
  std::filesystem::path m_root;
};

/// A chain of `levels` nested folders named "d" below `base` (base/d/d/.../d), built one level at a time
/// relative to the last (no path ever gets long), with a file `name` holding `content` in each level
/// whose depth (1 = base/d) is a multiple of `every`. Removed on destruction the same way: down to the
/// bottom and back up through "..", with two descriptors at most (a walk of the whole chain, as
/// std::filesystem::remove_all makes, would need one per level).
class DeepChain {
 public:
  DeepChain(const std::filesystem::path& base, int levels, std::string name, std::string_view content,
            int every)
      : m_base(base), m_name(std::move(name)) {
    tools::fs::UniqueFd folder(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 1; level <= levels && folder; ++level) {
      EXPECT_EQ(::mkdirat(folder.get(), "d", 0755), 0) << "level " << level;
      tools::fs::UniqueFd next(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (level % every == 0) {
        tools::fs::UniqueFd file(::openat(next.get(), m_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        EXPECT_TRUE(file) << "level " << level;
        EXPECT_EQ(::write(file.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
      }
      folder = std::move(next);
    }
  }
  DeepChain(const DeepChain&) = delete;
  DeepChain& operator=(const DeepChain&) = delete;
  ~DeepChain() {
    tools::fs::UniqueFd folder(::open(m_base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    int depth = 0;
    for (tools::fs::UniqueFd next;
         folder &&
         (next = tools::fs::UniqueFd(::openat(folder.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC)));) {
      folder = std::move(next);
      ++depth;
    }
    for (; folder && depth > 0; --depth) {
      ::unlinkat(folder.get(), m_name.c_str(), 0);
      folder = tools::fs::UniqueFd(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      ::unlinkat(folder.get(), "d", AT_REMOVEDIR);
    }
  }

 private:
  std::filesystem::path m_base;
  std::string m_name;
};

/// Runs `body` in a forked child that may have only `limit` descriptors open (0, 1 and 2 stay, every
/// other one is closed first) and returns the text it gave, or a text saying how the child ended.
inline std::string in_child_with_descriptor_limit(rlim_t limit, const std::function<std::string()>& body) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "<pipe failed>";
  const pid_t child = ::fork();
  if (child == 0) {
    // Only this thread lives on in the child: no locks of others' are held in what `body` uses.
    if (::dup2(ends[1], 3) < 0) ::_exit(2);
    ::close_range(4, ~0u, 0);
    const rlimit limits{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) ::_exit(3);
    const std::string text = body();
    const bool written = ::write(3, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 4);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  ::close(ends[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return "<fork failed>";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "<child ended with status " + std::to_string(status) + ">";
  return text;
}

inline tools::ToolContext context_with_roots(std::vector<std::filesystem::path> roots) {
  tools::ToolContext context;
  context.workspace_roots = std::move(roots);
  return context;
}

/// The text of a one-part output.
inline std::string text_of(const tools::ToolOutput& output) {
  if (output.parts.size() != 1) return "<" + std::to_string(output.parts.size()) + " parts>";
  const auto* text = std::get_if<records::part::Text>(&output.parts.front());
  return text ? text->text : "<not text>";
}

/// Equality of long texts, reported by size and first difference instead of printing them whole.
inline ::testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at])
    ++at;
  auto around = [at](const std::string& text) {
    const std::size_t from = at < 20 ? 0 : at - 20;
    return ::testing::PrintToString(text.substr(from, 60));
  };
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << "; first difference at byte " << at
         << ": got " << around(got) << ", want " << around(want);
}

/// Parses a JSON text of arguments; an unparsable text fails the test.
inline base::json::Value args_of(std::string_view text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : base::json::Value::object();
}

/// Assesses and then invokes a call with the preview's target, as a run does once it may go ahead.
inline tools::ToolOutput assess_and_invoke(const tools::Tool& tool, const base::json::Value& args,
                                           const tools::ToolContext& context) {
  auto preview = tool.assess(args, context);
  if (!preview) return tools::tool_error(preview.error());
  return tool.invoke(args, preview->target, context, std::stop_token());
}

/// The target an assessment of the call would hand over if it passed now: for checking what an
/// invocation checks again itself, as it must when the file has changed since an assessment that passed.
inline tools::AssessedTarget target_now(const base::json::Value& args, const tools::ToolContext& context) {
  auto text = tools::fs::path_arg(args);
  if (!text) return {};
  return tools::AssessedTarget{.path = tools::fs::resolve_tool_path(context.workspace_roots, *text).path};
}

}  // namespace tolvar::testing
