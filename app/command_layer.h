#pragma once
// The command layer: the one door from the front end into the core. A window's call arrives with a
// command name and a JSON object of arguments; the layer finds the command, decodes its arguments in
// order, runs its body at once on the calling thread (inline commands) or as a task of the state
// (commands that wait on the network, the key store, the vault's key derivation, the desktop or the
// database), and answers exactly once with the result's JSON text or an error text.
//
//   bool handled = dispatch_command(state, {.name = "stop_run", .args = parse(R"({"runId":"r1"})")},
//                                   [](CommandReply reply) { send_to_window(reply); });
//
// Which commands a window may call at all is decided before a call reaches this layer.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/app_state.h"
#include "app/command_reply.h"
#include "app/event_channel.h"
#include "app/long_commands.h"
#include "base/json/value.h"

namespace tolvar::app {

/// Where a command's body runs.
enum class CommandRuns {
  /// On the calling thread, before dispatch_command returns.
  Inline,
  /// As a task of the state; the answer comes from the task when it ends.
  Task,
};

/// Where a command's answer goes when the calling page names a reply channel for it.
enum class CommandAnswers {
  /// In the reply of the page's request: the answer is at hand while the request is read.
  InReply,
  /// On the page's reply channel, the request let go of at once: the answer may wait on the network,
  /// the key store, a key derivation, the desktop or a database another process holds locked, and a
  /// request held that long would hold one of the few connections a browser keeps per site, which the
  /// emergency stop needs.
  OnReplyChannel,
};

/// One command of the front end.
struct CommandSpec {
  std::string_view name;
  CommandRuns runs;
  CommandAnswers answers;
  /// What a task command waits on, which decides the bound it counts against.
  LongCommands::Kind waits = LongCommands::Kind::Local;
};

/// The 27 commands, in the order of the front end's command wrapper.
[[nodiscard]] std::span<const CommandSpec> command_table();

/// A call whose arguments came as raw bytes instead of a JSON object.
struct BytesPayload {
  std::vector<std::uint8_t> bytes{};
};

struct CommandCall {
  /// Compared byte for byte.
  std::string name{};
  std::variant<base::json::Value, BytesPayload> args{base::json::Value::object()};
  /// Opens the calling window's channel with the given number; for arguments of the channel kind.
  std::function<std::shared_ptr<EventChannel>(std::uint64_t)> open_channel{};
  /// Opens the call's answer to be written in pieces (a long result), whose writes give up once the
  /// token stops; absent where the caller takes whole answers only.
  std::function<std::unique_ptr<ReplyPieces>(std::stop_token)> open_pieces{};
  /// Whether the sender was named as the program's user; not for a request whose sender hung up before
  /// its owner was known (the bridge serves it only the emergency stop).
  bool sender_named = true;
};

/// Answers one call through `reply`, or with a long result in pieces through the call's `open_pieces`
/// where it has one (load_session). Returns false, without answering, when `name` is no command (the
/// bridge then rejects the call with "Command {} not found"). An argument that cannot be decoded is
/// answered with "invalid args `{key}` for command `{command}`: {reason}" before the body runs; a task
/// command answers that from its task too. Task commands are bounded (LongCommands, in the state), each
/// kind of wait apart from the others (a remote service, this machine, a run's launch, the database's
/// writer, a whole history, the pages' short reads): beyond its bound a call is refused at once with its
/// text, and a connection test of a provider, a catalogue refresh or a check of the OpenRouter key called
/// while the same one runs shares its answer. A launch's and a write's waits for another process's lock
/// end the busy limit after the call came here, whatever they waited behind first.
bool dispatch_command(AppState& state, CommandCall call, ReplyHandle reply);

}  // namespace tolvar::app
