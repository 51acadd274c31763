#pragma once
// The command layer behind the bridge: every call the bridge admits goes to dispatch_command, its
// per-call channels ("__CHANNEL__:<n>") become the calling window's channels, and the answer goes back
// as the result's JSON or the error text. The commands the command table marks as answering on a reply
// channel do so when the page names one, so that none of them holds a connection of the page while it
// waits.

#include <string_view>

#include "app/app_state.h"
#include "app/host/command_handler.h"

namespace tolvar::app::program {

/// What a command called before the application's state is open is answered.
inline constexpr std::string_view kStillStarting = "the application is still starting";

class CommandBridge final : public host::CommandHandler {
 public:
  /// `state` must outlive every call's task; set it before the bridge's loop runs.
  void attach(AppState& state) { m_state = &state; }

  void handle(host::CommandCall call, host::Reply reply) override;
  /// The commands the command table marks as answering on a reply channel (CommandAnswers): they wait on
  /// the network, the key store, the vault or the desktop.
  [[nodiscard]] bool takes_long(std::string_view command) const override;

 private:
  AppState* m_state = nullptr;
};

}  // namespace tolvar::app::program
