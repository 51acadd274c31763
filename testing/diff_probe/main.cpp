// diff_probe: prints the unified diff of file pairs as the write previews show it. Used by the
// differential test of the diff against GNU diff and patch.
//
//   diff_probe LABEL OLD NEW   the diff of one pair
//   diff_probe --batch         pairs from standard input, one per line: LABEL, OLD and NEW separated by
//                              tabs; for each the diff's length in bytes, a line break, then the diff

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/fs/diff.h"

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the diff of one pair; false when a file cannot be read.
bool diff_pair(const std::string& label, const std::string& old_path, const std::string& new_path,
               bool framed) {
  auto old_text = read_file(old_path);
  auto new_text = read_file(new_path);
  if (!old_text || !new_text) {
    std::cerr << "diff_probe: cannot read " << (old_text ? new_path : old_path) << "\n";
    return false;
  }
  const std::string diff = tolvar::tools::fs::unified_diff(label, *old_text, *new_text);
  if (framed) std::cout << diff.size() << "\n";
  std::cout << diff;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc == 4) return diff_pair(argv[1], argv[2], argv[3], /*framed=*/false) ? 0 : 1;
  if (argc != 2 || std::string_view(argv[1]) != "--batch") {
    std::cerr << "usage: diff_probe LABEL OLD NEW | diff_probe --batch\n";
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string label, old_path, new_path;
    if (!std::getline(fields, label, '\t') || !std::getline(fields, old_path, '\t') ||
        !std::getline(fields, new_path)) {
      std::cerr << "diff_probe: bad line: " << line << "\n";
      return 2;
    }
    if (!diff_pair(label, old_path, new_path, /*framed=*/true)) return 1;
  }
  return 0;
}
