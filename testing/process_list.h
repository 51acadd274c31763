#pragma once
// The processes of the machine as `ps` lists them, for tests that must show that nothing they started
// lives on:
//
//   const std::string sleeper = unique_sleep();              // "sleep 9999.123401"
//   run(sleeper + " &");
//   EXPECT_THAT(processes_matching(sleeper), IsEmpty());

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tolvar::testing {

/// True when `line` holds `text` followed by its end, white space or a quote (so "sleep 9999.12" is not
/// found in "sleep 9999.123").
inline bool holds_word(std::string_view line, std::string_view text) {
  for (std::size_t at = line.find(text); at != std::string_view::npos; at = line.find(text, at + 1)) {
    const std::size_t end = at + text.size();
    if (end == line.size() || line[end] == ' ' || line[end] == '\t' || line[end] == '\'' || line[end] == '"')
      return true;
  }
  return false;
}

/// The lines "pid stat args" of `ps -eo pid=,stat=,args=` whose command line holds `text` (as
/// holds_word finds it), zombies included; one line "<ps failed>" when ps cannot be run.
inline std::vector<std::string> processes_matching(std::string_view text) {
  std::vector<std::string> found;
  FILE* ps = ::popen("ps -eo pid=,stat=,args=", "r");
  if (ps == nullptr) return {"<ps failed>"};
  std::string line;
  for (int c; (c = std::fgetc(ps)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (holds_word(line, text)) found.push_back(line);
    line.clear();
  }
  if (::pclose(ps) != 0) found.push_back("<ps failed>");
  return found;
}

/// "sleep 9999.<pid><n>": a sleep whose command line no other process on the machine has, so that
/// processes_matching finds exactly the ones a test started. GNU sleep takes the fraction.
inline std::string unique_sleep() {
  static std::atomic<int> next{0};
  return fmt::format("sleep 9999.{}{:02}", ::getpid(), next.fetch_add(1) % 100);
}

}  // namespace tolvar::testing
