#pragma once
// The answer of one command call and the handle it is given to, shared by the command layer and the
// count of its long commands.

#include <expected>
#include <functional>
#include <string>

namespace tolvar::app {

/// The answer of a call: the result's JSON text (null for commands without a result), or the error
/// text, which the bridge sends as a JSON string.
using CommandReply = std::expected<std::string, std::string>;
/// Receives the answer of one call, exactly once, on the calling thread or on a task's thread.
using ReplyHandle = std::move_only_function<void(CommandReply)>;

}  // namespace tolvar::app
