#include "tools/fs/write_preview.h"

#include <algorithm>
#include <utility>

#include "base/text/utf8.h"
#include "tools/fs/diff.h"

namespace tolvar::tools::fs {

CurrentFile read_current_file(const std::filesystem::path& path) {
  CurrentFile current;
  auto file = open_regular_file(path);
  if (!file) {
    current.error = file.error();
    return current;
  }
  current.size = file->size;
  if (file->size > kPreviewReadLimit) {
    current.state = CurrentFile::State::TooLarge;
    return current;
  }
  std::string bytes;
  // One byte past the limit tells a file that grew since it was looked at.
  if (auto read = read_up_to(file->fd.get(), bytes, kPreviewReadLimit + 1); !read) {
    current.error = FileError{FileError::Kind::Os, read.error()};
    return current;
  }
  if (bytes.size() > kPreviewReadLimit) {
    current.state = CurrentFile::State::TooLarge;
    return current;
  }
  if (!base::text::is_valid_utf8(bytes)) {
    current.state = CurrentFile::State::NotUtf8;
    return current;
  }
  current.state = CurrentFile::State::Text;
  current.text = std::move(bytes);
  return current;
}

namespace {

// The line breaks of `text`, a "\r\n" counting twice: a bound on its number of lines (less one).
std::size_t line_breaks(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }));
}

}  // namespace

std::string preview_diff(std::string_view label, std::string_view old_text, std::string_view new_text,
                         const base::runtime::MonotonicClock& clock) {
  // Counted before anything is allocated for the lines.
  if (line_breaks(old_text) + line_breaks(new_text) > kPreviewMaxLines)
    return std::string(kPreviewChangeTooLarge);
  DiffBudget budget;
  budget.clock = &clock;
  budget.deadline = clock.now() + kPreviewDiffTime;
  auto diff = unified_diff(label, old_text, new_text, budget);
  if (!diff) return std::string(kPreviewChangeTooLarge);
  return std::move(*diff);
}

}  // namespace tolvar::tools::fs
