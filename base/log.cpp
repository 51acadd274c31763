/*
 * Hands out one logger per component name, creating it on the first request and finding it in
 * spdlog's registry afterwards. The environment is read only at creation, so a later change to it
 * does not reach a logger that already exists.
 */
#include "base/log.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_sinks.h>

namespace tolvar::base {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Reads TOLVAR_LOG for one component: the last matching "component=level" wins over the plain level.
spdlog::level::level_enum level_for(std::string_view component) {
  const char* env = std::getenv("TOLVAR_LOG");
  if (env == nullptr) return spdlog::level::info;
  std::string_view spec = env;
  spdlog::level::level_enum level = spdlog::level::info;
  // Items apply from left to right and a plain level matches every component, so overrides must
  // follow it: "warn,storage=debug" gives storage first warn, then debug. An empty or unknown
  // level leaves the previous one in force.
  while (!spec.empty()) {
    auto comma = spec.find(',');
    std::string_view item = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    auto eq = item.find('=');
    std::string_view name = eq == std::string_view::npos ? std::string_view{} : trim(item.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? item : trim(item.substr(eq + 1));
    if (!name.empty() && name != component) continue;
    auto parsed = spdlog::level::from_str(std::string(value));
    // from_str answers "off" for names it does not know; only take "off" when it was asked for.
    if (parsed != spdlog::level::off || value == "off") level = parsed;
  }
  return level;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view component) {
  static std::mutex mutex;
  // Lookup and registration must be one step, because spdlog refuses to register a name twice.
  std::lock_guard lock(mutex);
  std::string name(component);
  if (auto existing = spdlog::get(name)) return existing;
  // All components share this sink, whose own mutex keeps their lines from mixing.
  static auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto created = std::make_shared<spdlog::logger>(name, sink);
  created->set_level(level_for(component));
  spdlog::register_logger(created);
  return created;
}

}  // namespace tolvar::base
