#pragma once
// The command layer behind the bridge: every call the bridge admits goes to dispatch_command, its
// per-call channels ("__CHANNEL__:<n>") become the calling window's channels, and the answer goes back
// as the result's JSON or the error text.

#include "app/app_state.h"
#include "app/host/command_handler.h"

namespace tolvar::app::program {

class CommandBridge final : public host::CommandHandler {
 public:
  /// `state` must outlive every call's task; set it before the bridge's loop runs.
  void attach(AppState& state) { m_state = &state; }

  void handle(host::CommandCall call, host::Reply reply) override;

 private:
  AppState* m_state = nullptr;
};

}  // namespace tolvar::app::program
