// json_probe RECORD MODE: reads one JSON text from stdin as RECORD (a record type name, or `value`)
// in MODE `stored` or `arg`, and prints the canonical compact text (exit 0) or the exact error text
// (exit 1).

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "testing/json_probe/registry.h"

int main(int argc, char** argv) {
  using namespace tolvar::testing::json_probe;
  if (argc != 3) {
    std::cerr << "usage: json_probe RECORD stored|arg < input.json\n";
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
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string output;
  bool ok = found->second(mode_name == "stored" ? Mode::Stored : Mode::Arg, input, output);
  std::cout << output << "\n";
  return ok ? 0 : 1;
}
