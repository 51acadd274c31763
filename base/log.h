#pragma once
// One named spdlog logger per component, writing to stderr.
//
// The level comes from the environment variable TOLVAR_LOG: a level name ("debug", "info", "warn",
// ...) for every component, optionally followed by component overrides: "warn,storage=debug".
// Without it the level is "info".

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

// spdlog formats every message through fmt::detail::vformat_to<char>, a template that fmt 9 defines in
// its header without declaring the instantiation its shared library exports, so each file that logs
// would compile the whole formatting engine again. The declaration fmt 8 carried, for fmt 9:
#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                              basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

namespace tolvar::base {

/// Returns the logger of `component` (for example "storage"), creating it on first use.
/// Thread-safe; the returned logger lives until the process ends.
std::shared_ptr<spdlog::logger> logger(std::string_view component);

}  // namespace tolvar::base
