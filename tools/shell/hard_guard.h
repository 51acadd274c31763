#pragma once
// The hard guard: a fixed table of dangerous shell-command patterns, each with a short reason. A shell
// command that matches a row is always put to the user while the guard is enabled, and can never earn
// a grant: the shell tool's assessment carries the row's reason (ToolAssessment::hard_guard), and the
// approval decision acts on it.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.h"

namespace tolvar::tools::shell {

/// One row of the table as written: the pattern text and the reason it gives.
struct HardGuardRule {
  std::string_view pattern;
  std::string_view reason;
};

/// One row with its pattern compiled.
struct HardGuardRow {
  base::regex::Regex pattern;
  std::string_view reason;
};

/// The thirteen rows in table order. The texts live for the whole process.
[[nodiscard]] std::span<const HardGuardRule> hard_guard_rules();

/// Compiles one pattern of the table.
[[nodiscard]] std::expected<base::regex::Regex, base::regex::RegexError> compile_hard_guard(
    std::string_view pattern);

/// Compiles every rule in order; a rule whose pattern does not compile is left out.
[[nodiscard]] std::vector<HardGuardRow> build_hard_guard_table();

/// The reason of the first row, in table order, whose pattern matches anywhere in `command`; none when
/// no row matches. The shell tool passes its command with surrounding white space removed.
///
/// The table is built on the first call (concurrent first callers wait for it) and shared after that;
/// any number of threads may call this at once.
///
/// Two cases never let a command slip through unseen: bytes that are not UTF-8 are read as U+FFFD, so
/// they cannot break up a dangerous command the way an unmatchable byte would; and a row whose search
/// gives up on the engine's limits (only a huge, contrived command can do that) counts as a match.
[[nodiscard]] std::optional<std::string> match_hard_guard(std::string_view command);

}  // namespace tolvar::tools::shell
