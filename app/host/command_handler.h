#pragma once
// The seam between the bridge and the command layer. The bridge checks who calls (token, Host,
// Origin, the window's permissions, the request's form and size) and hands every admitted call to one
// CommandHandler; the handler answers through the call's Reply, at once or later from any thread.
//
//   void handle(CommandCall call, Reply reply) override {
//     if (call.command == "app_info") return reply.succeed(to_json(app_info()));      // inline
//     tasks.spawn(call.command, [call = std::move(call), reply](std::stop_token) {   // a task
//       auto channel = call.open_channel(3);
//       channel.send(R"({"type":"run_started"})");
//       reply.fail("provider not configured");
//     });
//   }

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/host/admission/window.h"
#include "app/host/streams/event_hub.h"
#include "base/json/value.h"

namespace tolvar::app::host {

namespace detail {
class PendingCall;
}

/// One admitted call: the window's page may call this command.
struct CommandCall {
  /// The command's name as the page wrote it ("send_message").
  std::string command;
  /// The window whose token the call carried.
  WindowLabel window = WindowLabel::Main;
  /// The event stream of the page that made the call (0: the call named none), where its channels go.
  StreamId stream = 0;
  /// The argument object (always a JSON object).
  base::json::Value args;
  /// Where application events go; the command layer's handle for emitting them.
  std::shared_ptr<EventHub> events;
  /// Whether the sender was named at accept as this user. A request whose sender hung up before its
  /// owner could be named may be another user's who holds a leaked token; only the emergency stop
  /// arrives that way, and one that finds the stop engaged already should change nothing.
  bool sender_named = true;

  /// The per-call channel numbered `id` (the number in the argument's "__CHANNEL__:<id>"), bound to
  /// the event stream of the page that made the call: its messages reach that page and no other. A
  /// call that named no stream gets a channel that reaches nothing.
  ChannelSender open_channel(std::uint64_t id) const { return events->open_channel(stream, id); }
};

class ReplyInPieces;

/// The answer to one call. Cheap to copy; any thread may answer; the first answer counts and later
/// ones are ignored. When the last copy goes without an answer, the call fails with
/// "command {} ended without a reply" so the page never waits for ever.
class Reply {
 public:
  explicit Reply(std::shared_ptr<detail::PendingCall> pending) : m_pending(std::move(pending)) {}

  /// Answers with a result written in pieces as it is made (see ReplyInPieces), whose writes give up
  /// once `stop` stops; from here on it is the answer, and succeed and fail are ignored.
  [[nodiscard]] ReplyInPieces in_pieces(std::stop_token stop = {}) const;

  /// Answers with the command's result: `result_json` is one compact JSON value ("null" for none).
  void succeed(std::string result_json) const;
  /// Answers with the command's error text, which the page shows as it is.
  void fail(std::string_view error_text) const;
  /// The command layer has no command of this name: "Command {} not found".
  void not_found() const;

 private:
  std::shared_ptr<detail::PendingCall> m_pending;
};

/// A result too long to be held whole (a long chat's history), sent as it is made: the response goes out
/// in HTTP chunks while the command writes the rest, and a piece is let go of once it is written. The
/// command makes its pieces as fast as the page reads them: a write waits while the pieces the page has
/// not taken yet make BridgeOptions::unread_reply_limit, so a page that reads slowly makes the program
/// hold that much of its reply, not the whole of it; and a page that takes nothing for the connections'
/// idle limit is cut. Any thread; one writer at a time. A call answered on a reply channel gets the
/// pieces joined into one answer at the end. Move-only; one let go without an end fails the call.
class ReplyInPieces {
 public:
  ReplyInPieces(std::shared_ptr<detail::PendingCall> pending, std::stop_token stop);
  ReplyInPieces(ReplyInPieces&&) noexcept = default;
  ReplyInPieces& operator=(ReplyInPieces&&) = delete;
  ReplyInPieces(const ReplyInPieces&) = delete;
  ReplyInPieces& operator=(const ReplyInPieces&) = delete;
  ~ReplyInPieces();

  /// Adds the next bytes of the result's JSON text, once the page has read enough of those before. False
  /// once the page has gone, the reply has ended or the token stopped: nothing more need be made.
  bool write(std::string piece);
  /// The result is whole: its reply ends.
  void finish();
  /// The result cannot be made whole. While nothing of it has gone out, the call fails with
  /// `error_text` as Reply::fail does; after that the connection is cut before the reply's end, so that
  /// the page sees a failed request rather than a short result that reads as whole.
  void fail(std::string_view error_text);

 private:
  std::shared_ptr<detail::PendingCall> m_pending;
  std::stop_token m_stop;
};

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  /// Runs on the bridge's loop thread for every admitted call. A command that runs inline answers
  /// before it returns (and holds up the loop while it runs); one that runs as a task keeps `reply`
  /// and answers when it ends. Must not throw.
  virtual void handle(CommandCall call, Reply reply) = 0;
  /// Whether the answer of `command` may be long in coming (it waits on the network, the key store, a
  /// key derivation or the desktop). The bridge then lets go of the page's request at once when the
  /// page named a reply channel, and the answer travels on that channel: a browser holds only a few
  /// connections per site, and requests that wait would otherwise hold up every later one, the
  /// emergency stop included. On the loop thread; must not throw.
  [[nodiscard]] virtual bool takes_long(std::string_view command) const {
    static_cast<void>(command);
    return false;
  }
};

}  // namespace tolvar::app::host
