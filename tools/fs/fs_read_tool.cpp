#include "tools/fs/fs_read_tool.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.h"
#include "base/text/utf8.h"
#include "tools/fs/file_tool_args.h"
#include "tools/fs/read_call.h"
#include "tools/fs/regular_file.h"

namespace tolvar::tools::fs {
namespace {

using json::Value;

constexpr std::string_view kTruncationMarker = "\n[truncated at 256 KB]";
constexpr std::size_t kReadChunk = 64 * 1024;

// Collects the text of the lines in the window as they stream by, one chunk of the file at a time.
class LineWindow {
 public:
  LineWindow(std::uint64_t skip, std::uint64_t take) : m_skip(skip), m_take(take) {}

  /// Takes the next bytes of the file; false once no further byte can change the output.
  bool feed(std::string_view bytes) {
    while (!bytes.empty() && !m_done) {
      if (m_taken >= m_take) {
        m_done = true;
        break;
      }
      const char* newline = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
      const std::size_t length = newline ? static_cast<std::size_t>(newline - bytes.data()) : bytes.size();
      if (m_line_number >= m_skip) {
        m_line.append(bytes.substr(0, length));
        // Decoding never shortens a line and only a final "\r" is dropped, so a line already longer than
        // the room left by more than one byte cannot fit: no need to hold the rest of it.
        const std::size_t room = m_out.size() < MAX_READ_BYTES ? MAX_READ_BYTES - m_out.size() : 0;
        if (m_line.size() > room + 1) {
          truncate();
          break;
        }
      }
      m_in_line = !newline;
      if (!newline) break;
      end_line(/*had_newline=*/true);
      bytes.remove_prefix(length + 1);
    }
    return !m_done;
  }

  /// The output once the file has ended.
  std::string finish() {
    // Text after the last line feed is a line of its own when it is not empty.
    if (!m_done && m_in_line && m_taken < m_take && m_line_number >= m_skip && !m_line.empty())
      end_line(/*had_newline=*/false);
    return std::move(m_out);
  }

 private:
  void end_line(bool had_newline) {
    if (m_line_number++ < m_skip) return;
    if (had_newline && !m_line.empty() && m_line.back() == '\r') m_line.pop_back();
    std::string text = base::text::decode_utf8_lossy(m_line);
    m_line.clear();
    if (m_out.size() + text.size() > MAX_READ_BYTES) {
      truncate();
      return;
    }
    m_out.append(text);
    m_out.push_back('\n');
    ++m_taken;
  }

  void truncate() {
    m_out.append(kTruncationMarker);
    m_done = true;
  }

  const std::uint64_t m_skip;
  const std::uint64_t m_take;
  std::uint64_t m_line_number = 0;  // lines ended so far
  std::uint64_t m_taken = 0;
  bool m_in_line = false;
  bool m_done = false;
  std::string m_line;
  std::string m_out;
};

ToolOutput read_file(const std::filesystem::path& path, const Value& args, const std::stop_token& token) {
  const std::string shown = path_text(path);
  auto file = open_regular_file(path);
  if (!file) {
    if (file.error().kind != FileError::Kind::Os) return tool_error(fmt::format("{} is not a file", shown));
    return tool_error(fmt::format("{}: {}", shown, file.error().text()));
  }
  // Presence alone asks for a window, whatever the value.
  const bool window = args.contains("offset") || args.contains("limit");
  if (file->size > MAX_READ_BYTES && !window)
    return tool_error(
        fmt::format("{} is {} bytes (> 256 KB); read it in parts with offset/limit", shown, file->size));

  std::string chunk;
  if (auto read = read_up_to(file->fd.get(), chunk, BINARY_SNIFF_BYTES); !read)
    return tool_error(fmt::format("{}: {}", shown, base::os_error_text(read.error())));
  if (std::memchr(chunk.data(), '\0', chunk.size()) != nullptr)
    return tool_error(fmt::format("{} looks binary ({} bytes); not shown", shown, file->size));

  const std::optional<std::uint64_t> offset = whole_number_arg(args, "offset");
  const std::optional<std::uint64_t> limit = whole_number_arg(args, "limit");
  LineWindow lines(offset && *offset > 0 ? *offset - 1 : 0,
                   limit.value_or(std::numeric_limits<std::uint64_t>::max()));
  while (!chunk.empty() && lines.feed(chunk)) {
    // Skipping to a far window can mean reading a very large file: a call given up stops reading it
    // (its result is dropped; the text is the run's own for a call it stopped).
    if (token.stop_requested()) return tool_error("cancelled");
    chunk.clear();
    if (auto read = read_up_to(file->fd.get(), chunk, kReadChunk); !read)
      return tool_error(fmt::format("{}: {}", shown, base::os_error_text(read.error())));
  }
  return tool_text(lines.finish());
}

std::expected<ToolPreview, std::string> assess_read(const Value& args, const ResolvedPath& resolved,
                                                    const base::runtime::MonotonicClock& /*clock*/) {
  return assess_read_call("fs_read", "Read", args, resolved);
}

ToolOutput perform_read(const Value& args, const InvokePath& path, const ToolContext& /*context*/,
                        std::stop_token token) {
  return read_file(path.resolved.path, args, token);
}

}  // namespace

constinit const FileToolDefinition kFsRead = {
    .name = "fs_read",
    .description = "Read a UTF-8 text file (max 256 KB). Optional 1-based line `offset` and line `limit`.",
    .parameters = R"({
      "type": "object",
      "properties": {
        "path": {"type": "string", "description": "File path, relative to the workspace or absolute"},
        "offset": {"type": "integer", "minimum": 1},
        "limit": {"type": "integer", "minimum": 1}
      },
      "required": ["path"],
      "additionalProperties": false
    })",
    .assess = assess_read,
    .act = perform_read,
};

}  // namespace tolvar::tools::fs
