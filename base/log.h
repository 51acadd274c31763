#pragma once
// One named spdlog logger per component, writing to stderr.
//
// The level comes from the environment variable TOLVAR_LOG: a level name ("debug", "info", "warn",
// ...) for every component, optionally followed by component overrides: "warn,storage=debug".
// Without it the level is "info".

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace tolvar::base {

/// Returns the logger of `component` (for example "storage"), creating it on first use.
/// Thread-safe; the returned logger lives until the process ends.
std::shared_ptr<spdlog::logger> logger(std::string_view component);

}  // namespace tolvar::base
