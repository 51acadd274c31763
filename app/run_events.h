#pragma once
// What the shell does around a running run: the "run-status" event with the HUD that follows it, the
// run's event sink (finished messages stored, a changed policy saved, every event forwarded to the
// window that started the run) and the run task's host (learned capabilities saved, the run registry,
// the activity stamp). None of them fails toward the run: storage or window trouble never stops it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent-core/run_event_sink.h"
#include "agent-core/run_host.h"
#include "app/app_state.h"
#include "app/event_channel.h"
#include "records/agent_event.h"
#include "records/message.h"

namespace tolvar::app {

/// Sends "run-status" to every window; with `update_hud` (runs that have the computer tool) also shows
/// the HUD window while the run is running and hides it once it is not.
void emit_run_status(AppHandle& app, std::string_view run_id, bool running, std::uint32_t step,
                     std::optional<std::string> paused, bool update_hud);

/// What the chat shows at the end of a finished message that could not be stored, filled with the
/// storage error's text.
inline constexpr std::string_view kNotSavedNotice =
    "\u26a0 **Not saved:** {}. This message will be missing when the chat is opened again.";
/// The same for a message that was not stored because an earlier message of its run could not be.
inline constexpr std::string_view kNotSavedAfterGapNotice =
    "\u26a0 **Not saved:** an earlier message of this run could not be saved ({}), so the messages after "
    "it are not saved either. This message will be missing when the chat is opened again.";

/// The run-event sink of one run: step_started, paused and resumed update the run status; message_done
/// is stored in the session; policy_changed saves the permission the answer added; then every event goes
/// to `channel` as its JSON text. Storage failures do not reach the run: each is logged, and a message
/// that could not be stored reaches the window with kNotSavedNotice added as its last part. After one
/// such message no later message of the run is stored (each gets kNotSavedAfterGapNotice), so the
/// stored session never skips a message of the conversation.
class RunEventForwarder final : public agent_core::RunEventSink {
 public:
  /// `state` must outlive the forwarder.
  RunEventForwarder(AppState& state, std::string session_id, std::string run_id,
                    std::shared_ptr<EventChannel> channel, bool computer)
      : m_state(state),
        m_session_id(std::move(session_id)),
        m_run_id(std::move(run_id)),
        m_channel(std::move(channel)),
        m_computer(computer) {}

  void send_event(records::AgentEvent event) override;

 private:
  // Stores a finished message, or adds the notice of why it was not stored.
  void store_message(records::Message& message);

  AppState& m_state;
  std::string m_session_id;
  std::string m_run_id;
  std::shared_ptr<EventChannel> m_channel;
  bool m_computer;
  std::uint32_t m_step = 0;
  /// Why the first message of the run that could not be stored was not.
  std::optional<std::string> m_not_stored;
};

/// The run task's host over the state.
class AppRunHost final : public agent_core::RunHost {
 public:
  /// `state` must outlive the host. `task` is the run task's own token, which the state's shutdown
  /// stops: the key lookup after the run gives up with it, so a provider that never answers cannot hold
  /// the program's end for the lookup's idle limit.
  AppRunHost(AppState& state, std::stop_token task) : m_state(state), m_task(std::move(task)) {}

  void emit_run_status(std::string_view run_id, bool running, std::uint32_t step,
                       std::optional<std::string> pause_reason, bool computer_enabled) override;
  void save_learned_caps(std::string_view caps_json) override;
  void remove_run(std::string_view run_id) override;
  void touch_activity() override;
  void refresh_key_info() override;

 private:
  AppState& m_state;
  std::stop_token m_task;
};

}  // namespace tolvar::app
