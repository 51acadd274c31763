#pragma once
// Programs that tests start on this machine (tinyproxy, nginx, openssl): finding them, free loopback
// ports for them to listen on, and running them with their output in a log file.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::testing {

/// The path of `name` in PATH (or /usr/sbin, /usr/bin, where Debian puts servers); none when absent.
std::optional<std::string> find_program(std::string_view name);

/// A TCP port of 127.0.0.1 that was free a moment ago. Another process may take it before the caller
/// binds it; callers try again with a new port when their server cannot bind.
std::uint16_t free_loopback_port();

/// True when a TCP connection to 127.0.0.1:`port` is accepted.
bool accepts_connections(std::uint16_t port);

enum class Startup { Listening, Exited, TimedOut };

/// Waits until the server `pid` accepts connections on 127.0.0.1:`port` (Listening), ends (Exited: it has
/// been reaped), or `limit` passes (TimedOut: it is still running). Polls every 20 ms.
Startup wait_until_listening(pid_t pid, std::uint16_t port, std::chrono::milliseconds limit);

/// Starts `argv` (argv[0] a path) with standard input from /dev/null and standard output and error
/// appended to `log` (to /dev/null when empty). Fails with a text when it cannot be started.
std::expected<pid_t, std::string> spawn_program(const std::vector<std::string>& argv,
                                                const std::filesystem::path& log = {});

/// Ends a program that spawn_program started unless `pid` is 0: SIGTERM, and SIGKILL when it has not ended
/// 5 s later (a server can miss a SIGTERM that lands while it is busy). Removes `dir` with all it holds
/// unless it is empty.
void stop_program(pid_t pid, const std::filesystem::path& dir);

/// Runs `argv` to its end as spawn_program starts it. Fails with a text, the log's content included,
/// unless it exits with status 0.
std::expected<void, std::string> run_program(const std::vector<std::string>& argv,
                                             const std::filesystem::path& log);

}  // namespace tolvar::testing
