// guard_probe: answers hard-guard questions for the differential test against Python's `re`.
//
//   guard_probe           reads one JSON string (a command) per line from stdin and prints one line per
//                         command: the JSON string of the hard-guard reason, or null
//   guard_probe --rules   prints the table as a JSON array of [pattern, reason] pairs
//
// A line that is not a JSON string ends the probe with exit code 2.

#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/shell/hard_guard.h"

namespace {

int print_rules() {
  nlohmann::json rows = nlohmann::json::array();
  for (const tolvar::tools::shell::HardGuardRule& rule : tolvar::tools::shell::hard_guard_rules())
    rows.push_back({std::string(rule.pattern), std::string(rule.reason)});
  std::cout << rows.dump() << "\n";
  return 0;
}

int answer_commands() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const nlohmann::json command = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!command.is_string()) {
      std::cerr << "guard_probe: not a JSON string: " << line << "\n";
      return 2;
    }
    const auto reason = tolvar::tools::shell::match_hard_guard(command.get_ref<const std::string&>());
    std::cout << (reason ? nlohmann::json(*reason) : nlohmann::json(nullptr)).dump() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--rules") return print_rules();
  if (argc != 1) {
    std::cerr << "usage: guard_probe [--rules] < commands.jsonl\n";
    return 2;
  }
  return answer_commands();
}
