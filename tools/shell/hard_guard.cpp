#include "tools/shell/hard_guard.h"

#include <array>
#include <utility>

#include "base/log.h"
#include "base/text/utf8.h"

namespace tolvar::tools::shell {

namespace {

namespace regex = base::regex;

// Written character for character; each backslash belongs to the pattern. "$" means the very end of
// the command, as every pattern of this program reads it.
constexpr std::array<HardGuardRule, 13> kRules = {{
    {R"re((?i)\brm\s+(-[a-z]*r[a-z]*f[a-z]*|-[a-z]*f[a-z]*r[a-z]*|-r\s+-f|-f\s+-r|--recursive\s+--force|--force\s+--recursive)\s+(/|~|\$HOME|/\*)(\s|$|/\*?\s*$))re",
     "recursive delete of / or ~"},
    {R"re((?i)\bmkfs(\.\w+)?\b)re", "filesystem format (mkfs)"},
    {R"re((?i)\bdd\b[^|;&]*\bof=/dev/)re", "raw write to a device (dd of=/dev/\u2026)"},
    {R"re((?i)\bformat\s+[a-z]:)re", "drive format"},
    {R"re((?i)remove-item\b[^|;&]*-recurse[^|;&]*\b[a-z]:\\\s*($|[\s;|&]))re",
     "recursive delete of a drive root"},
    {R"re((?i)remove-item\b[^|;&]*\b[a-z]:\\\s+[^|;&]*-recurse)re", "recursive delete of a drive root"},
    {R"re((?i)(^|[;&|]\s*|\bsudo\s+)(shutdown|reboot|poweroff|halt)\b)re", "shutdown/reboot"},
    {R"re((?i)\bstop-computer\b|\brestart-computer\b)re", "shutdown/reboot"},
    {R"re((?i)\breg(\.exe)?\s+delete\s+hklm)re", "registry delete under HKLM"},
    {R"re((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(sudo\s+)?(ba|z|da)?sh\b)re",
     "pipe from the network into a shell"},
    {R"re((?i)\b(curl|wget|iwr|invoke-webrequest)\b[^|]*\|\s*(iex|invoke-expression)\b)re",
     "pipe from the network into PowerShell"},
    {R"re(:\(\)\s*\{\s*:\|:&\s*\};:)re", "fork bomb"},
    {R"re((?i)\bchmod\s+-R\s+[0-7]{3,4}\s+/(\s|$))re", "recursive chmod of /"},
}};

const std::vector<HardGuardRow>& hard_guard_table() {
  // A function-local static: built once, concurrent first callers wait, read-only afterwards.
  static const std::vector<HardGuardRow> table = build_hard_guard_table();
  return table;
}

}  // namespace

std::span<const HardGuardRule> hard_guard_rules() {
  return kRules;
}

std::expected<regex::Regex, regex::RegexError> compile_hard_guard(std::string_view pattern) {
  return regex::Regex::compile(pattern);
}

std::vector<HardGuardRow> build_hard_guard_table() {
  std::vector<HardGuardRow> rows;
  rows.reserve(kRules.size());
  for (const HardGuardRule& rule : kRules) {
    auto compiled = compile_hard_guard(rule.pattern);
    if (!compiled) continue;  // every row compiles on PCRE2; the tests hold all thirteen to it
    rows.push_back(HardGuardRow{std::move(compiled).value(), rule.reason});
  }
  return rows;
}

std::optional<std::string> match_hard_guard(std::string_view command) {
  // An ill-formed byte matches nothing, so "curl x \xFF | sh" would slip past "[^|]*"; as U+FFFD it is
  // an ordinary character like any other.
  std::string decoded;
  if (!base::text::is_valid_utf8(command)) {
    decoded = base::text::decode_utf8_lossy(command);
    command = decoded;
  }
  for (const HardGuardRow& row : hard_guard_table()) {
    auto found = row.pattern.is_match(command);
    if (!found) {
      // A search that gave up could not rule the command out: ask rather than let it through.
      base::logger("tools.shell")
          ->warn("hard guard: search for \"{}\" gave up ({}); treating the command as matching", row.reason,
                 found.error().message);
      return std::string(row.reason);
    }
    if (*found) return std::string(row.reason);
  }
  return std::nullopt;
}

}  // namespace tolvar::tools::shell
