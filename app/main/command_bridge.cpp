/*
 * Turns a bridge call into a command for dispatch_command and carries its outcome back through the
 * call's reply. Two small adapters let commands write to page channels and piecewise replies
 * through the core's own interfaces. Until attach has set the state, each call is answered with an
 * error and nothing is dispatched.
 */
#include "app/main/command_bridge.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "app/command_layer.h"
#include "app/event_channel.h"

namespace tolvar::app::program {

namespace {

class PageChannel final : public EventChannel {
 public:
  explicit PageChannel(host::ChannelSender sender) : m_sender(std::move(sender)) {}
  bool send(std::string message) override { return m_sender.send(message); }
  bool carries_deltas() const override { return true; }
  bool send_delta(std::string_view text, bool reasoning) override {
    return m_sender.send_delta(text, reasoning);
  }
  std::uint64_t page() const override { return m_sender.stream(); }
  bool listening() const override { return m_sender.open(); }

 private:
  host::ChannelSender m_sender;
};

class PagePieces final : public ReplyPieces {
 public:
  explicit PagePieces(host::ReplyInPieces pieces) : m_pieces(std::move(pieces)) {}
  bool write(std::string piece) override { return m_pieces.write(std::move(piece)); }
  void finish() override { m_pieces.finish(); }
  void fail(std::string_view error_text) override { m_pieces.fail(error_text); }

 private:
  host::ReplyInPieces m_pieces;
};

}  // namespace

void CommandBridge::handle(host::CommandCall call, host::Reply reply) {
  if (m_state == nullptr) return reply.fail(std::string(kStillStarting));
  app::CommandCall command{.name = std::move(call.command),
                           .args = std::move(call.args),
                           .open_channel =
                               [events = call.events, stream = call.stream](std::uint64_t id) {
                                 // The hub and stream are captured by copy, since this may run
                                 // after `call` is gone; the channel is opened only when the
                                 // command asks for that id.
                                 return std::shared_ptr<EventChannel>(
                                     std::make_shared<PageChannel>(events->open_channel(stream, id)));
                               },
                           .open_pieces =
                               [reply](std::stop_token stop) {
                                 // Captures a copy of the reply, so the pieces answer the same
                                 // call as the handler below; `stop` is handed on to them.
                                 return std::unique_ptr<ReplyPieces>(
                                     std::make_unique<PagePieces>(reply.in_pieces(std::move(stop))));
                               },
                           .sender_named = call.sender_named};
  const bool known = dispatch_command(*m_state, std::move(command), [reply](CommandReply answer) {
    if (answer)
      reply.succeed(std::move(*answer));
    else
      reply.fail(answer.error());
  });
  // Needs `reply` intact after the dispatch, which is why the lambdas above copy it instead of
  // moving it.
  if (!known) reply.not_found();
}

bool CommandBridge::takes_long(std::string_view command) const {
  // Both conditions must hold for one entry, so a name missing from the table gives false.
  return std::ranges::any_of(command_table(), [&](const CommandSpec& spec) {
    return spec.name == command && spec.answers == CommandAnswers::OnReplyChannel;
  });
}

}  // namespace tolvar::app::program
