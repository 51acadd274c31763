// json_probe RECORD MODE: reads one JSON text from stdin as RECORD (a record type name, or `value`)
// in MODE `stored` or `arg`, and prints the canonical compact text (exit 0) or the exact error text
// (exit 1).
//
// json_probe RECORD MODE --each: reads many texts from stdin, each framed as its length in bytes in
// decimal, a line feed and the bytes, and prints one line per text: "0 " and the canonical text, or "1 "
// and the error text. A differential test over hundreds of cases then starts one process, not hundreds.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "testing/json_probe/registry.h"

namespace {

using namespace tolvar::testing::json_probe;

// Prints one line per framed text of `input`; false when the framing is broken.
bool read_each(const ProbeFn& read, Mode mode, std::string_view input) {
  while (!input.empty()) {
    const std::size_t line_end = input.find('\n');
    if (line_end == std::string_view::npos) return false;
    std::size_t length = 0;
    const auto [end, error] = std::from_chars(input.data(), input.data() + line_end, length);
    if (error != std::errc() || end != input.data() + line_end || input.size() - line_end - 1 < length)
      return false;
    std::string output;
    const bool ok = read(mode, input.substr(line_end + 1, length), output);
    std::cout << (ok ? "0 " : "1 ") << output << "\n";
    input.remove_prefix(line_end + 1 + length);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool each = argc == 4 && std::string_view(argv[3]) == "--each";
  if (argc != 3 && !each) {
    std::cerr << "usage: json_probe RECORD stored|arg [--each] < input\n";
    return 2;
  }
  Registry registry;
  register_base_records(registry);
  register_settings_records(registry);
  register_chat_records(registry);

  auto found = registry.find(std::string_view(argv[1]));
  if (found == registry.end()) {
    std::cerr << "json_probe: unknown record " << argv[1] << "\n";
    return 2;
  }
  std::string_view mode_name = argv[2];
  if (mode_name != "stored" && mode_name != "arg") {
    std::cerr << "json_probe: mode must be stored or arg\n";
    return 2;
  }
  const Mode mode = mode_name == "stored" ? Mode::Stored : Mode::Arg;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (each) {
    if (read_each(found->second, mode, input)) return 0;
    std::cerr << "json_probe: broken frame\n";
    return 2;
  }
  std::string output;
  bool ok = found->second(mode, input, output);
  std::cout << output << "\n";
  return ok ? 0 : 1;
}
