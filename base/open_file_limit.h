#pragma once
// The process's open-file limit: raised to its hard value for the program itself, while the programs it
// starts get the limit it was started with.

#include <sys/resource.h>

#include <expected>
#include <optional>

namespace tolvar::base {

/// Raises the soft open-file limit to the hard one and remembers the limit the process had before, for
/// started_open_file_limit. Does nothing when the two are equal already. Fails with the errno value of
/// setrlimit (the limit then stays as it was). Call it once, at start, before other threads run.
[[nodiscard]] std::expected<void, int> raise_open_file_limit();

/// The open-file limit the process had before raise_open_file_limit raised it; none when it was not
/// raised. Programs this one starts are given it back: many still use select(), whose sets hold
/// descriptors below 1,024 only, and a soft limit above that lets them overrun the sets.
[[nodiscard]] std::optional<rlimit> started_open_file_limit();

}  // namespace tolvar::base
