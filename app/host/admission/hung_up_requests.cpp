#include "app/host/admission/hung_up_requests.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "app/host/admission/permissions.h"
#include "app/host/admission/routes.h"

namespace tolvar::app::host {

namespace {

constexpr std::string_view kVersion = " HTTP/1.1";

/// What a request for `target` asked for: a name the bridge knows, never what an unknown path holds.
std::string_view asked_for(std::string_view target) {
  if (!target.starts_with(kIpcPrefix)) return "a file";
  const std::string_view name = target.substr(kIpcPrefix.size());
  for (std::string_view route : {kEventsRoute, kAliveRoute})
    if (name == route) return route;
  const auto commands = program_commands();
  if (const auto found = std::ranges::find(commands, name); found != commands.end()) return *found;
  return "a command the program does not have";
}

}  // namespace

bool is_stop_request(std::string_view method, std::string_view path) {
  return method == "POST" && path.starts_with(kIpcPrefix) && path.substr(kIpcPrefix.size()) == kStopCommand;
}

HungUpRequest judge_hung_up(std::string_view received,
                            const std::function<bool(std::string_view)>& carries_token) {
  const std::size_t line_end = received.find("\r\n");
  if (line_end == std::string_view::npos) return {.served = false, .asked_for = "a request cut short"};
  const std::string_view line = received.substr(0, line_end);
  // The request line as a page writes it: the method, the path alone (not the absolute form, not one
  // with a query or dots or escapes that the server would read as the same path) and the version.
  const std::size_t method_end = line.find(' ');
  const std::string_view method = line.substr(0, method_end);
  std::string_view target =
      method_end == std::string_view::npos ? std::string_view() : line.substr(method_end + 1);
  if (!target.ends_with(kVersion)) return {.served = false, .asked_for = "a request of another form"};
  target.remove_suffix(kVersion.size());
  if (!is_stop_request(method, target)) return {.served = false, .asked_for = asked_for(target)};
  if (!carries_token || !carries_token(received))
    return {.served = false, .asked_for = "emergency_stop without a window's token"};
  return {.served = true, .asked_for = kStopCommand};
}

void HungUpRefusals::merge(const HungUpRefusals& other) {
  for (const auto& [asked_for, count] : other.m_counts)
    m_counts[asked_for] += count;
}

std::string HungUpRefusals::summary() const {
  const std::size_t total =
      std::accumulate(m_counts.begin(), m_counts.end(), std::size_t{0},
                      [](std::size_t sum, const auto& entry) { return sum + entry.second; });
  std::string asked;
  for (const auto& [asked_for, count] : m_counts)
    asked += fmt::format("{}{} {}", asked.empty() ? "" : ", ", asked_for, count);
  return fmt::format(
      "the bridge refused {} request(s) whose sender hung up before its owner could be named ({}); it serves "
      "such a request only the emergency stop",
      total, asked);
}

}  // namespace tolvar::app::host
