#pragma once
// run_shell_command: the invocation of shell_exec. It reads the arguments once more, starts the
// interpreter in a process tree of its own (process_tree.h) with the environment minus its secrets
// (child_env.h), captures standard output and standard error with a head-and-tail cap
// (output_capture.h), waits for the command to end, for the call's time limit or for the stop token, kills
// the whole tree in every case and returns one text that starts with a status line:
//
//   exit code 0 (0.3 s)                                  the command ended with code 0
//   exit code 2 (0.3 s)                                  another code (an error output)
//   killed by SIGSEGV (0.3 s)                            the command's process died of a signal
//   timed out after 60 s; the process tree was killed
//   cancelled; the process tree was killed
//   wait failed: {}
//
// then the standard output and "[stderr]\n" with the standard error, or "(no output)".
//
// A command is never started once the stop token has stopped or the emergency stop is latched; the
// call then says so ("cancelled; the command was not started", "emergency stop is active; the command
// was not started"). After the command's own process has ended the pipes get 300 ms to run dry; then the
// tree is killed, which also ends a background process that held them open, so such a process keeps the
// call at most that long.
//
// Blocks the calling thread until the tree is gone; one reader thread per call reads the pipes.

#include <stop_token>

#include "base/json/value.h"
#include "tools/tool.h"

namespace tolvar::tools::shell {

class ShellTool;

/// Runs one call of `tool`; `target` is the preview of the call's assessment. Never fails otherwise:
/// every failure is an error output with its message alone.
[[nodiscard]] ToolOutput run_shell_command(const ShellTool& tool, const base::json::Value& args,
                                           const AssessedTarget& target, const ToolContext& context,
                                           std::stop_token token);

}  // namespace tolvar::tools::shell
